/*
 * Checks that SharedInstance gives access to an object the caller owns, for as long as a Scope
 * that installed it lives. With nothing installed, find() gives null and get() throws.
 */
#include "Support/SharedInstance.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace velnor {
namespace {

struct Gadget {
    int id = 0;
};
struct OtherSlot {};

TEST(SharedInstance, AskingBeforeAnythingIsInstalledIsAProgrammingErrorThatNamesTheType) {
    // The slot belongs to the type and outlives a single test, so this relies on other tests
    // leaving no Gadget installed.
    EXPECT_EQ(SharedInstance<Gadget>::find(), nullptr);
    try {
        SharedInstance<Gadget>::get();
        ADD_FAILURE() << "no error thrown";
    } catch (const std::logic_error& error) {
        EXPECT_NE(std::string(error.what()).find("velnor::(anonymous namespace)::Gadget"), std::string::npos)
            << error.what();
    }
}

TEST(SharedInstance, ScopesInstallAndPutBackWhatWasThereBefore) {
    Gadget outer{1};
    Gadget inner{2};
    {
        SharedInstance<Gadget>::Scope installedOuter(outer);
        // Compares addresses, so a copy of the object would not pass.
        EXPECT_EQ(&SharedInstance<Gadget>::get(), &outer);
        {
            SharedInstance<Gadget>::Scope installedInner(inner);
            EXPECT_EQ(SharedInstance<Gadget>::get().id, 2);
            // A tag keeps a second slot of the same type apart.
            EXPECT_EQ((SharedInstance<Gadget, OtherSlot>::find()), nullptr);
        }
        EXPECT_EQ(SharedInstance<Gadget>::get().id, 1);
    }
    EXPECT_THROW(SharedInstance<Gadget>::get(), std::logic_error);
}

} // namespace
} // namespace velnor
