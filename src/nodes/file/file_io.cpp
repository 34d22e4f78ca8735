/*
 * Wraps the POSIX calls that read, write and append whole byte buffers, and returns failures as
 * error values with a text. Each operation opens its own descriptor, leaves the closing to Fd and
 * keeps no state between calls. The writing operations share write_all and differ in their open
 * flags and in what follows the write. The atomic one fills and syncs a temporary file, closes it,
 * and then renames it onto the target.
 */
#include "nodes/file/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantiro::nodes::file_io {
namespace {

std::string sys_text(int err) { return std::strerror(err); }

// Closes the descriptor when it goes out of scope.
struct Fd {
    // -1 marks "no descriptor", so after a failed open the destructor has nothing to close.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Returns 0 once the whole span is written, otherwise an errno value. An empty span makes no write
// call and gives 0.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than offered: if the first call takes 6 of 10, done becomes 6
        // and the next call offers the remaining 4.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A zero return sets no errno and would keep the loop spinning, so it is turned into EIO.
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

base::Result<ReadOutcome, IoError> read_bounded(const std::filesystem::path& path, std::uint64_t limit) {
    // O_NONBLOCK keeps open from hanging on a FIFO that has no writer, so the type checks below
    // get to turn it away.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return base::unexpected(IoError{sys_text(errno)});
    struct stat st{};
    // Asking the open descriptor, not the path, ties the checks to the very file that is read,
    // even if the name is replaced meanwhile.
    if (::fstat(f.fd, &st) != 0) return base::unexpected(IoError{sys_text(errno)});
    if (S_ISDIR(st.st_mode)) return base::unexpected(IoError{sys_text(EISDIR)});
    if (!S_ISREG(st.st_mode)) return base::unexpected(IoError{"not a regular file"});
    ReadOutcome out;
    // One extra byte tells "over" from "exactly full": with limit 100 the cap is 101, so 101 bytes
    // read means refusal and 100 passes. UINT64_MAX stays as it is because adding 1 would wrap to
    // 0 and nothing would be read.
    const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
    // The reported size is just a capacity hint; the loop runs to end of file or cap whatever it
    // said.
    out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), cap)));
    std::uint8_t buffer[1 << 16];
    while (out.bytes.size() < cap) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, cap - out.bytes.size()));
        const ssize_t n = ::read(f.fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::unexpected(IoError{sys_text(errno)});
        }
        if (n == 0) break;
        out.bytes.insert(out.bytes.end(), buffer, buffer + n);
    }
    // A refusal is still a successful Result, with the bytes dropped, so callers have to look at
    // `refusal` before using them.
    if (out.bytes.size() > limit) {
        out.bytes.clear();
        out.refusal = ReadRefusal::TooLarge;
    }
    return out;
}

base::Result<base::Unit, IoError> write_exclusive(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes) {
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (f.fd < 0) return base::unexpected(IoError{sys_text(errno)});
    if (int e = write_all(f.fd, bytes); e != 0) return base::unexpected(IoError{sys_text(e)});
    return base::Unit{};
}

base::Result<base::Unit, IoError> write_truncate(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (f.fd < 0) return base::unexpected(IoError{sys_text(errno)});
    if (int e = write_all(f.fd, bytes); e != 0) return base::unexpected(IoError{sys_text(e)});
    return base::Unit{};
}

base::Result<base::Unit, AtomicFailure> write_atomic(const std::filesystem::path& target,
                                                      const std::filesystem::path& temp,
                                                      std::span<const std::uint8_t> bytes, bool no_replace) {
    {
        // The inner scope closes the descriptor before the rename below.
        Fd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
        if (f.fd < 0) return base::unexpected(AtomicFailure{"temp", sys_text(errno)});
        int e = write_all(f.fd, bytes);
        // Syncing before the rename keeps a crash from leaving the target name on a file whose
        // data never reached the disk.
        if (e == 0 && ::fsync(f.fd) != 0) e = errno;
        if (e != 0) {
            ::unlink(temp.c_str());
            return base::unexpected(AtomicFailure{"temp", sys_text(e)});
        }
    }
    if (no_replace) {
        // Publishes the file only when the name is free, in one step.
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            // Saved first, because unlink may overwrite errno.
            const int e = errno;
            ::unlink(temp.c_str());
            return base::unexpected(AtomicFailure{e == EEXIST ? "exists" : "rename", sys_text(e)});
        }
    } else if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return base::unexpected(AtomicFailure{"rename", sys_text(e)});
    }
    return base::Unit{};
}

base::Result<base::Unit, AppendFailure> append(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // O_APPEND places each write at the current end of the file, even if another writer has
    // extended it since the open.
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)};
    if (f.fd < 0) return base::unexpected(AppendFailure{AppendStep::Open, sys_text(errno)});
    if (int e = write_all(f.fd, bytes); e != 0) return base::unexpected(AppendFailure{AppendStep::Write, sys_text(e)});
    return base::Unit{};
}

}  // namespace vantiro::nodes::file_io
