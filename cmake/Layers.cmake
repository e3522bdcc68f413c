# The layers of src/ and a check that its includes keep to them (run by ctest as "layering"):
#   cmake -D SOURCE_DIR=<repo>/src -P cmake/Layers.cmake
#
# Every top-level folder of src/ has a row naming the folders it may include besides itself. The rows
# must form no circle, so the folders stay a stack: Support <- Platform <- domain folders <- App. A new
# folder needs a row before anything in it builds; a folder without files yet keeps its place here.
#
#   Support        our runtime, depends on nothing of ours
#   Platform       one interface per operating-system facility, on Support
#   Models         plain records (meeting, processing job, transcript), read by everything above
#   Services       log, settings, storage, queue files, server, tokens, delivery, processing queue:
#                  what most of the system uses, so it may use no other domain folder. Helpers the
#                  layers above share sit here too (the log's scrubber, the server client's
#                  interfaces and payloads, the update feed it decodes).
#   Permissions    privacy permissions: reads the browsers' automation (Detection) and the banners'
#                  authorization (Notifications); capture asks them
#   Capture        recording a meeting's tracks (log and settings from Services)
#   Transcription  recognition and merging (audio from Platform, log from Services)
#   Diagnostics    crash and error reporting over the server client
#   Detection      call detection
#   Notifications  the banners and the notification centre (the interface callers post through is in
#                  Services, so the pipeline and the drains reach it)
#   Updates        the update machinery: reports crashes (Diagnostics) and shows banners
#   Dictation      records (Capture), recognises (Transcription), tells the user (Notifications),
#                  reports failures (Diagnostics)
#   Onboarding     pairing and the setup wizard (asks permissions, reports pairing failures)
#   Views          the settings window: a section for every area below it
#   App            the composition root, the delegate and the shell: builds and wires all of it
#
# A folder may have rooms of its own, with rows like the top-level ones ("App/Shell"): a file belongs to
# the deepest row its path starts with, and so does an included header. App's rooms:
#
#   App/Meeting    the meeting coordinator and its parts: recording, the queue, the capture stack
#   App/Shell      the delegate and its launch, the status menu, the wirings, sleep and quitting; it
#                  reads the graph the root builds through AppServices, a record of references
#   App            main and the composition root, which build the rooms
cmake_minimum_required(VERSION 3.25)

macro(velnor_layer folder)
  list(APPEND layer_folders ${folder})
  set(layer_allows_${folder} ${ARGN})
endmacro()

velnor_layer(Support)
velnor_layer(Platform      Support)
velnor_layer(Models        Support Platform)
velnor_layer(Services      Support Platform Models)
velnor_layer(Capture       Support Platform Models Services Permissions)
velnor_layer(Transcription Support Platform Models Services)
velnor_layer(Diagnostics   Support Platform Models Services)
velnor_layer(Detection     Support Platform Models Services)
velnor_layer(Notifications Support Platform Models Services Detection)
velnor_layer(Permissions   Support Platform Models Services Detection Notifications)
velnor_layer(Updates       Support Platform Models Services Diagnostics Detection Notifications)
velnor_layer(Dictation     Support Platform Models Services Permissions Capture Transcription Diagnostics
                           Detection Notifications)
velnor_layer(Onboarding    Support Platform Models Services Permissions Diagnostics)
velnor_layer(Views         Support Platform Models Services Permissions Capture Transcription Diagnostics
                           Detection Notifications Updates Dictation Onboarding)
set(below_app Support Platform Models Services Permissions Capture Transcription Diagnostics Detection
              Notifications Updates Dictation Onboarding Views)
velnor_layer(App/Meeting   ${below_app})
velnor_layer(App/Shell     ${below_app} App/Meeting)
velnor_layer(App           ${below_app} App/Meeting App/Shell)

# Folders whose headers only the named folders (and the folder itself) may include: the platform's
# implementations are chosen by the composition root alone; the rest of the code sees the interfaces.
# A simulation may wrap a host implementation; the Qt host reads X11 keys through the host's one key table.
macro(velnor_private_folder folder)
  list(APPEND private_folders ${folder})
  set(private_readers_${folder} ${ARGN})
endmacro()

velnor_private_folder(Platform/Host Platform/Sim Platform/Qt App)
velnor_private_folder(Platform/Sim  App)
velnor_private_folder(Platform/Qt   App)

# --- The check -----------------------------------------------------------------------------------------

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -D SOURCE_DIR=<repo>/src -P Layers.cmake")
endif()

set(problems "")

# The rows name only known folders and form no circle: peel off the folders whose allowed folders are
# all gone; whatever cannot be peeled lies on a circle.
foreach(folder IN LISTS layer_folders)
  foreach(lower IN LISTS layer_allows_${folder})
    if(NOT lower IN_LIST layer_folders)
      string(APPEND problems "  ${folder} may include ${lower}, which has no row\n")
    endif()
  endforeach()
endforeach()
set(remaining ${layer_folders})
while(remaining)
  set(peeled "")
  foreach(folder IN LISTS remaining)
    set(ready TRUE)
    foreach(lower IN LISTS layer_allows_${folder})
      if(lower IN_LIST remaining)
        set(ready FALSE)
      endif()
    endforeach()
    if(ready)
      list(APPEND peeled ${folder})
    endif()
  endforeach()
  if(NOT peeled)
    # Peel off from the top as well what no remaining folder may include: the circle is left.
    set(peeled TRUE)
    while(peeled)
      set(peeled "")
      foreach(folder IN LISTS remaining)
        set(included FALSE)
        foreach(other IN LISTS remaining)
          if(folder IN_LIST layer_allows_${other})
            set(included TRUE)
          endif()
        endforeach()
        if(NOT included)
          list(APPEND peeled ${folder})
        endif()
      endforeach()
      if(peeled)
        list(REMOVE_ITEM remaining ${peeled})
      endif()
    endwhile()
    string(REPLACE ";" ", " circle "${remaining}")
    string(APPEND problems "  the rows form a circle among: ${circle}\n")
    break()
  endif()
  list(REMOVE_ITEM remaining ${peeled})
endwhile()

# Every include of every source file.
file(GLOB top_entries RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(entry IN LISTS top_entries)
  if(IS_DIRECTORY ${SOURCE_DIR}/${entry} AND NOT entry IN_LIST layer_folders)
    string(APPEND problems "  src/${entry} has no row in the layer table (cmake/Layers.cmake)\n")
  endif()
endforeach()

# The row a path belongs to: the deepest row its folders start with ("" for none).
function(velnor_layer_of path out)
  set(found "")
  string(REGEX MATCH "^[^/]+" top "${path}")
  if(NOT top STREQUAL path AND top IN_LIST layer_folders)
    set(found ${top})
    string(REGEX MATCHALL "[^/]+" parts "${path}")
    list(POP_BACK parts)
    set(prefix "")
    foreach(part IN LISTS parts)
      string(APPEND prefix "${part}")
      if(prefix IN_LIST layer_folders)
        set(found ${prefix})
      endif()
      string(APPEND prefix "/")
    endforeach()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h)
list(SORT sources)
set(checked 0)
foreach(source IN LISTS sources)
  velnor_layer_of("${source}" folder)
  if(NOT folder)
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" included "${line}")
    math(EXPR checked "${checked} + 1")
    velnor_layer_of("${included}" target)
    if(NOT target)
      continue() # a system or third-party header
    endif()
    if(NOT target STREQUAL folder AND NOT target IN_LIST layer_allows_${folder})
      string(APPEND problems "  src/${source} includes ${included}: ${folder} may not include ${target}\n")
    endif()
    foreach(private IN LISTS private_folders)
      if(included MATCHES "^${private}/" AND NOT source MATCHES "^${private}/")
        set(reader_allowed FALSE)
        foreach(reader IN LISTS private_readers_${private})
          if(source MATCHES "^${reader}/")
            set(reader_allowed TRUE)
          endif()
        endforeach()
        if(NOT reader_allowed)
          string(REPLACE ";" ", " readers "${private_readers_${private}}")
          string(APPEND problems
                 "  src/${source} includes ${included}: only ${readers} may include ${private}\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "Includes that break the layers of src/ (cmake/Layers.cmake):\n${problems}")
endif()
list(LENGTH sources file_count)
message(STATUS "layers: ${checked} includes of ${file_count} files keep to the table")
