/*
 * Checks where the databases folder is placed and that it and the parents created for it are open
 * to their owner alone, by pointing the environment at a temporary folder and restoring it
 * afterwards.
 */
#include "app/store/app_folders.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace lumavine {
namespace {

unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(AppFoldersTest, DatabasesFolderIsPrivateAndBelowXdgDataHome) {
    test::TempDir dir;
    auto home = dir.path() / "data";
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied because a later setenv may invalidate the pointer, which is afterwards only compared
    // with null.
    std::string saved = old ? old : "";
    std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);

    auto folder = AppFolders::databases();
    EXPECT_EQ(folder, home / "lumavine" / "databases");
    EXPECT_EQ(mode(home), 0700u);
    EXPECT_EQ(mode(home / "lumavine"), 0700u);
    EXPECT_EQ(mode(folder), 0700u);

    // An existing folder with wider rights is made private again.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    // Asking for the folder again is what repairs its rights.
    EXPECT_EQ(AppFolders::databases(), folder);
    EXPECT_EQ(mode(folder), 0700u);

    // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
    ::setenv("XDG_DATA_HOME", "relative/path", 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    EXPECT_EQ(AppFolders::databases(), dir.path() / ".local/share/lumavine/databases");

    ::setenv("HOME", savedHome.c_str(), 1);
    // An unset variable must be unset again, since setting it to "" is a different state.
    if (old) {
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace lumavine
