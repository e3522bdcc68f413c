# cmake -DDIR=<model folder> -P WriteChecksums.cmake: writes DIR/SHA256SUMS in the checksum tool's format.
set(content "")
foreach(name encoder.int8.onnx decoder.onnx joiner.onnx tokens.txt silero_vad.onnx)
  file(SHA256 ${DIR}/${name} digest)
  string(APPEND content "${digest}  ${name}\n")
endforeach()
file(WRITE ${DIR}/SHA256SUMS "${content}")
