/*
 * Loads the C library at run time and calls a function looked up by name, then checks that
 * failures are reported through the error text.
 */
#include "Support/SharedLibrary.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace velnor {
namespace {

TEST(SharedLibrary, ResolvesAFunctionWithItsDeclaredType) {
    std::string error;
    auto library = SharedLibrary::open("libc.so.6", error);
    ASSERT_TRUE(library) << error;
    // decltype gives the pointer the exact type of the declared getpid, so the call below is
    // checked by the compiler.
    decltype(&::getpid) getpidFound = nullptr;
    ASSERT_TRUE(library->resolve(getpidFound, "getpid", error)) << error;
    EXPECT_EQ(getpidFound(), ::getpid());
}

TEST(SharedLibrary, ErrorsNameTheLibraryAndTheFunction) {
    std::string error;
    EXPECT_FALSE(SharedLibrary::open("libvelnor-absent.so.1", error));
    EXPECT_NE(error.find("libvelnor-absent.so.1"), std::string::npos) << error;

    auto library = SharedLibrary::open("libc.so.6", error);
    ASSERT_TRUE(library) << error;
    // Must still be null after the failed lookup.
    void (*slot)() = nullptr;
    EXPECT_FALSE(library->resolve(slot, "velnor_absent_function", error));
    EXPECT_EQ(slot, nullptr);
    EXPECT_NE(error.find("velnor_absent_function"), std::string::npos) << error;
    EXPECT_NE(error.find("libc.so.6"), std::string::npos) << error;
}

} // namespace
} // namespace velnor
