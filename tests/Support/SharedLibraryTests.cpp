#include "Support/SharedLibrary.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace velnor {
namespace {

TEST(SharedLibrary, ResolvesAFunctionWithItsDeclaredType) {
    auto library = SharedLibrary::open("libc.so.6");
    ASSERT_TRUE(library) << library.error();
    decltype(&::getpid) getpidFound = nullptr;
    std::string error;
    ASSERT_TRUE(library->resolve(getpidFound, "getpid", error)) << error;
    EXPECT_EQ(getpidFound(), ::getpid());
}

TEST(SharedLibrary, ErrorsNameTheLibraryAndTheFunction) {
    auto missing = SharedLibrary::open("libvelnor-absent.so.1");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("libvelnor-absent.so.1"), std::string::npos) << missing.error();

    auto library = SharedLibrary::open("libc.so.6");
    ASSERT_TRUE(library) << library.error();
    void (*slot)() = nullptr;
    std::string error;
    EXPECT_FALSE(library->resolve(slot, "velnor_absent_function", error));
    EXPECT_EQ(slot, nullptr);
    EXPECT_NE(error.find("velnor_absent_function"), std::string::npos) << error;
    EXPECT_NE(error.find("libc.so.6"), std::string::npos) << error;
}

} // namespace
} // namespace velnor
