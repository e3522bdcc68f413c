/*
 * Builds recognised segments and carries them through JSON, where the times are named start and
 * end and the scores take snake-case keys.
 */
#include "Models/TranscriptSegment.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace velnor {

TranscriptSegment::TranscriptSegment(Uuid id, double startTime, double endTime, std::string speaker,
                                     std::string text, std::optional<float> noSpeechProb,
                                     std::optional<float> avgLogprob, std::optional<float> compressionRatio)
    : id(id)
    , startTime(startTime)
    , endTime(endTime)
    , speaker(std::move(speaker))
    , text(std::move(text))
    , noSpeechProb(noSpeechProb)
    , avgLogprob(avgLogprob)
    , compressionRatio(compressionRatio) {}

// The fresh identifier means that two segments made from equal times and text still compare
// unequal. To keep an existing identity, as decoding does, use the constructor that takes one.
TranscriptSegment::TranscriptSegment(double startTime, double endTime, std::string speaker, std::string text,
                                     std::optional<float> noSpeechProb, std::optional<float> avgLogprob,
                                     std::optional<float> compressionRatio)
    : TranscriptSegment(Uuid::random(), startTime, endTime, std::move(speaker), std::move(text), noSpeechProb,
                        avgLogprob, compressionRatio) {}

Json TranscriptSegment::toJson() const {
    Json object = Json::object();
    object["id"] = id.toString();
    object["start"] = startTime;
    object["end"] = endTime;
    object["speaker"] = speaker;
    object["text"] = text;
    // The test is for presence, not value, so a score of 0 is still written; an absent one leaves
    // its key out instead of writing null.
    if (noSpeechProb)
        object["no_speech_prob"] = json::floatToJson(*noSpeechProb);
    if (avgLogprob)
        object["avg_logprob"] = json::floatToJson(*avgLogprob);
    if (compressionRatio)
        object["compression_ratio"] = json::floatToJson(*compressionRatio);
    return object;
}

TranscriptSegment TranscriptSegment::fromJson(const Json& value) {
    // These calls are function arguments, so their order of evaluation is unspecified: with
    // several bad keys, which one causes the error is not fixed.
    return TranscriptSegment(
        json::required<Uuid>(value, "id"), json::required<double>(value, "start"),
        json::required<double>(value, "end"), json::required<std::string>(value, "speaker"),
        json::required<std::string>(value, "text"), json::optional<float>(value, "no_speech_prob"),
        json::optional<float>(value, "avg_logprob"), json::optional<float>(value, "compression_ratio"));
}

} // namespace velnor
