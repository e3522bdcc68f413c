#include "Diagnostics/SessionMarker.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <gtest/gtest.h>

using namespace velnor;

TEST(SessionMarkerDirectory, IsTheDataFolderInApplicationSupport) {
    TempHome home;
    EXPECT_EQ(SessionMarker::standardDirectory(home.folders(), false, "Velnor Острин", "run-1"),
              home.folders().applicationSupport() / "Velnor Острин");
}

TEST(SessionMarkerDirectory, IsAPerRunFolderInThePrivateTemporaryFolderInATestHost) {
    TempHome home;
    EXPECT_EQ(SessionMarker::standardDirectory(home.folders(), true, "Velnor", "run-7"),
              home.folders().temporary() / "run-7" / "velnor-tests-session");
}
