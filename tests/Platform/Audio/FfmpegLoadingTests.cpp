/*
 * Checks that the FFmpeg libraries are loaded at run time with their functions resolved, and that
 * a failed load names the library it could not find.
 */
#include "Platform/Audio/FfmpegSupport.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(FfmpegLoading, TheInstalledLibrariesGiveEveryFunction) {
    std::string error;
    const auto api = ffmpeg::loadApi(ffmpeg::LibraryNames::installed(), error);
    ASSERT_TRUE(api) << error;
// The library lists are macros that apply their argument to each function name, so a function
// added to a list is checked here without further work.
#define VELNOR_EXPECT_SLOT(name) EXPECT_NE(api->name, nullptr) << #name;
    VELNOR_FFMPEG_AVUTIL(VELNOR_EXPECT_SLOT)
    VELNOR_FFMPEG_SWRESAMPLE(VELNOR_EXPECT_SLOT)
    VELNOR_FFMPEG_AVCODEC(VELNOR_EXPECT_SLOT)
    VELNOR_FFMPEG_AVFORMAT(VELNOR_EXPECT_SLOT)
#undef VELNOR_EXPECT_SLOT
    EXPECT_NE(ffmpeg::load(), nullptr) << ffmpeg::loadFailure();
}

TEST(FfmpegLoading, AMissingLibraryIsNamed) {
    // Pointers to members let the loop replace one library name at a time while the others stay
    // valid.
    for (auto field : {&ffmpeg::LibraryNames::avutil, &ffmpeg::LibraryNames::swresample,
                       &ffmpeg::LibraryNames::avcodec, &ffmpeg::LibraryNames::avformat}) {
        ffmpeg::LibraryNames names = ffmpeg::LibraryNames::installed();
        names.*field = "libvelnor-absent-codec.so.1";
        std::string error;
        EXPECT_FALSE(ffmpeg::loadApi(names, error));
        EXPECT_NE(error.find("libvelnor-absent-codec.so.1"), std::string::npos) << error;
    }
}

} // namespace
} // namespace velnor
