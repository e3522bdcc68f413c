/*
 * Swaps application bundles by moving them, in an order that leaves a way back at each step. An
 * install moves the current bundle into an incoming folder, moves the staged one into its place
 * and only then turns the incoming folder into the kept previous one. A roll-back moves the
 * current bundle to the trash folder and the kept one into its place. In both, a failed second
 * move goes through putBack, which restores the first.
 */
#include "Updates/BundleSwapper.hpp"

#include "Services/Log/VelLog.hpp"
#include "Support/Error.hpp"
#include "Support/Json.hpp"
#include "Support/Uuid.hpp"
#include "Updates/UpdateFileSystem.hpp"
#include "Updates/UpdateInstallError.hpp"

#include <nlohmann/json.hpp>

namespace velnor {

namespace fs = std::filesystem;

namespace {

std::string describe(const std::exception_ptr& error) {
    return userDescription(error, "неизвестная ошибка");
}

// For steps whose failure must not change the result of the swap, such as clean-up.
void ignoringFailure(auto&& step) {
    try {
        step();
    } catch (...) {
    }
}

// After `moveIn` failed, moves the bundle set aside at `aside` back to `place`. When that fails too, the
// bundle stays aside, which is logged and named in the error thrown.
void putBack(UpdateFileSystem& files, const fs::path& aside, const fs::path& place,
             const std::exception_ptr& moveIn) {
    try {
        files.moveItem(aside, place);
    } catch (...) {
        VelLog::error(VelLog::Category::system, "updateRestoreFailed",
                      {{"keptAt", aside.string()}, {"error", describe(std::current_exception())}});
        throw UpdateInstallError::swapFailed(describe(moveIn) + ". Прежняя копия программы лежит в " +
                                             aside.string());
    }
}

} // namespace

std::optional<AppVersionInfo> BundleSwapper::keptPrevious() const {
    // A bundle without readable version data counts as none, so rollback() refuses it too.
    if (!fs_.fileExists(paths_.previousBundle()))
        return std::nullopt;
    try {
        return AppVersionInfo::fromJson(json::parseJson(fs_.read(paths_.previousInfo())));
    } catch (...) {
        return std::nullopt;
    }
}

void BundleSwapper::checkInstallable(const fs::path& currentBundle, const fs::path& homeDirectory) const {
    // Normalising first keeps "/Applications/../tmp/Velnor.app" from passing: it becomes
    // "/tmp/Velnor.app" and fails the prefix test.
    const std::string path = currentBundle.lexically_normal().string();
    // The closing slash keeps a sibling such as "Applications2" from matching.
    const std::string userApplications = (homeDirectory / "Applications").lexically_normal().string() + "/";
    if (!path.starts_with("/Applications/") && !path.starts_with(userApplications))
        throw UpdateInstallError::of(UpdateInstallError::Kind::notInApplications);
    const fs::path bundle = currentBundle.lexically_normal();
    // With a trailing slash the path has an empty file name, and one parent_path() only strips the
    // slash. "/Applications/Velnor.app/" therefore needs two steps to reach "/Applications".
    const fs::path folder = (bundle.has_filename() ? bundle : bundle.parent_path()).parent_path();
    if (!fs_.isWritableDirectory(folder) || !fs_.isWritableItem(bundle))
        throw UpdateInstallError::of(UpdateInstallError::Kind::notWritable);
}

void BundleSwapper::install(const fs::path& staged, const fs::path& current,
                            const AppVersionInfo& currentVersion) {
    // Checked before the current bundle is touched, so a lost download leaves the installation as
    // it was.
    if (!fs_.fileExists(staged))
        throw UpdateInstallError::swapFailed("скачанная копия обновления не найдена");
    fs_.createDirectory(paths_.root);
    const fs::path incoming = paths_.incomingPreviousDir();
    // Clears what an earlier install may have left, so that old contents do not mix with the
    // bundle about to be set aside.
    if (fs_.fileExists(incoming))
        ignoringFailure([&] { fs_.removeItem(incoming); });
    fs_.createDirectory(incoming);

    // The incoming folder is later moved as a whole, so the names used inside it are the ones the
    // kept bundle and its version file have afterwards.
    const fs::path movedAside = incoming / "Velnor.app";
    try {
        fs_.moveItem(current, movedAside);
    } catch (...) {
        const auto error = std::current_exception();
        ignoringFailure([&] { fs_.removeItem(incoming); });
        throw UpdateInstallError::swapFailed(describe(error));
    }
    // Without the version file the swap still goes on; the kept bundle then reports no version.
    ignoringFailure(
        [&] { fs_.write(json::encodeJson(currentVersion.toJson()), incoming / "previous.json"); });

    // Stored instead of handled in the catch block, because putBack and the final error both need
    // it.
    std::exception_ptr moveIn;
    try {
        fs_.moveItem(staged, current);
    } catch (...) {
        moveIn = std::current_exception();
    }
    if (!moveIn) {
        // The older kept bundle is removed only now, so a failed install still leaves it available
        // for a roll-back.
        if (fs_.fileExists(paths_.previousDir())) {
            try {
                fs_.removeItem(paths_.previousDir());
            } catch (...) {
                const auto error = std::current_exception();
                // The old kept bundle stays, but must not pass for the one just replaced.
                ignoringFailure([&] { fs_.removeItem(paths_.previousInfo()); });
                VelLog::warn(VelLog::Category::system, "updateOldPreviousNotRemoved",
                             {{"error", describe(error)}});
            }
        }
        try {
            // Failure is only logged, as the new bundle is already in place; the replaced one then
            // stays in the incoming folder until the next install clears it.
            fs_.moveItem(incoming, paths_.previousDir());
        } catch (...) {
            VelLog::warn(VelLog::Category::system, "updatePreviousNotKept",
                         {{"keptAt", incoming.string()}, {"error", describe(std::current_exception())}});
        }
        return;
    }

    // Must come before the removal: when putBack fails it throws, and the incoming folder, which
    // then holds the replaced bundle, is not deleted.
    putBack(fs_, movedAside, current, moveIn);
    ignoringFailure([&] { fs_.removeItem(incoming); });
    throw UpdateInstallError::swapFailed(describe(moveIn));
}

AppVersionInfo BundleSwapper::rollback(const fs::path& currentBundle) {
    // Read before any move, since a successful roll-back deletes the folder the version comes
    // from.
    const auto kept = keptPrevious();
    if (!kept)
        throw UpdateInstallError::of(UpdateInstallError::Kind::noKeptBundle);
    fs_.createDirectory(paths_.trashDir());
    // The random part keeps the name apart from bundles that earlier roll-backs could not delete.
    const fs::path movedAside = paths_.trashDir() / ("Velnor-" + Uuid::random().toString() + ".app");
    try {
        fs_.moveItem(currentBundle, movedAside);
    } catch (...) {
        throw UpdateInstallError::swapFailed(describe(std::current_exception()));
    }
    std::exception_ptr moveIn;
    try {
        fs_.moveItem(paths_.previousBundle(), currentBundle);
    } catch (...) {
        moveIn = std::current_exception();
    }
    if (!moveIn) {
        // Both removals are mere clean-up: the kept bundle has already moved out, so
        // keptPrevious() answers none even if they fail.
        ignoringFailure([&] { fs_.removeItem(paths_.previousDir()); });
        ignoringFailure([&] { fs_.removeItem(movedAside); });
        return *kept;
    }
    putBack(fs_, movedAside, currentBundle, moveIn);
    throw UpdateInstallError::swapFailed(describe(moveIn));
}

} // namespace velnor
