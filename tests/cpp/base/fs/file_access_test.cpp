/*
 * Checks which paths check_file_access accepts, using a real directory tree with a symlink that
 * leads out of it. The fixture registers that tree as an extra root, and the tests query paths
 * inside, outside and around it. Extra roots are process-wide, so TearDown clears them before it
 * deletes the tree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "base/fs/file_access.hpp"

namespace vantiro::base::fs {
namespace {

namespace stdfs = std::filesystem;

class FileAccessGuard : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = stdfs::temp_directory_path() / ("vantiro_guard_" + std::to_string(::getpid()));
        // The name begins with the root's full name, so a bare string-prefix comparison would
        // wrongly accept this sibling.
        outside_ = root_.string() + "_outside";
        stdfs::create_directories(root_ / "inside");
        stdfs::create_directories(outside_);
        std::ofstream(outside_ / "secret.txt") << "x";
        stdfs::create_symlink(outside_ / "secret.txt", root_ / "inside" / "link.txt");
        set_extra_file_roots({root_});
    }
    void TearDown() override {
        set_extra_file_roots({});
        stdfs::remove_all(root_);
        stdfs::remove_all(outside_);
    }
    stdfs::path root_;
    stdfs::path outside_;
};

// The accepted files are never created, so a path need not exist to be allowed. Dot-dot parts are
// fine as long as the result stays under the root.
TEST_F(FileAccessGuard, RefusesPathsThatLeaveTheRoots) {
    const struct {
        std::string path;
        bool allowed;
    } cases[] = {
        {(root_ / "inside" / "a.txt").string(), true},
        {(root_ / "inside" / "new" / "deeper.txt").string(), true},
        {(root_ / "inside" / ".." / "b.txt").string(), true},
        {(root_ / "inside" / ".." / ".." / stdfs::path(outside_).filename() / "secret.txt").string(), false},
        {(root_ / "inside" / "link.txt").string(), false},  // a link out of the root
        {(outside_ / "secret.txt").string(), false},
        {"/etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = check_file_access(c.path);
        EXPECT_EQ(r.has_value(), c.allowed) << c.path;
        if (!r) {
            EXPECT_NE(r.error().find("'" + c.path + "'"), std::string::npos) << r.error();
        }
    }
}

TEST_F(FileAccessGuard, WorkingDirectoryAndTheVariableAreRoots) {
    set_extra_file_roots({});
    EXPECT_TRUE(check_file_access("relative/file.txt"));
    // Relies on the temporary directory lying outside the working directory.
    EXPECT_FALSE(check_file_access((root_ / "inside" / "a.txt").string()));
    ::setenv(std::string(kFileRootsVariable).c_str(), ("/nonexistent:" + root_.string()).c_str(), 1);
    // The variable takes effect without a restart, and its missing first entry does not spoil the
    // second.
    EXPECT_TRUE(check_file_access((root_ / "inside" / "a.txt").string()));
    ::unsetenv(std::string(kFileRootsVariable).c_str());
    // A root that is a prefix of a name is no root of it.
    set_extra_file_roots({root_ / "ins"});
    EXPECT_FALSE(check_file_access((root_ / "inside" / "a.txt").string()));
}

}  // namespace
}  // namespace vantiro::base::fs
