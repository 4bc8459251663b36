// SPDX-License-Identifier: MIT
#pragma once
// A disk of a test's own: an ext4 file system in an image file, mounted through a loop device
// at a folder. What the kernel has not yet written to the disk is not in the image file, so a
// copy of the image taken while the programs on it are stopped is the disk as a power cut at
// that moment leaves it; the copy is mounted in its place to start again from there. Only root
// can mount: a test run by another account says so and skips. Linux only.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "owned_child.h"

namespace tiltcal::testing {

class LoopDisk {
  public:
    static bool possible() {
        return ::geteuid() == 0 && ::access("/usr/sbin/mkfs.ext4", X_OK) == 0 &&
               ::access("/bin/mount", X_OK) == 0;
    }

    /// Makes an image of `megabytes` with an empty ext4 file system and mounts it at `folder`.
    LoopDisk(std::filesystem::path image, std::filesystem::path folder, int megabytes)
        : image_(std::move(image)), folder_(std::move(folder)) {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        {
            const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ok_ = ::ftruncate(fd, static_cast<off_t>(megabytes) * 1024 * 1024) == 0;
                ::close(fd);
            }
        }
        ok_ = ok_ && run({"/usr/sbin/mkfs.ext4", "-q", "-F", image_.string()}) && mount();
    }
    ~LoopDisk() { unmount(); }
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::filesystem::path& folder() const { return folder_; }

    /// The disk as it stands now, copied to `copy` (stop every program on it first).
    bool copyImage(const std::filesystem::path& copy) const {
        std::error_code ec;
        return std::filesystem::copy_file(image_, copy,
                                          std::filesystem::copy_options::overwrite_existing, ec);
    }
    /// The disk taken away and `image` (a copy made by copyImage) mounted in its place; the
    /// journal is replayed as after a power cut.
    bool replaceWith(const std::filesystem::path& image) {
        if (!unmount()) {
            return false;
        }
        image_ = image;
        return mount();
    }
    bool unmount() {
        if (mounted_) {
            mounted_ = !run({"/bin/umount", folder_.string()});
            if (mounted_) {
                mounted_ = ::umount2(folder_.c_str(), MNT_DETACH) != 0;
            }
        }
        return !mounted_;
    }

  private:
    bool mount() {
        mounted_ = run({"/bin/mount", "-o", "loop", image_.string(), folder_.string()});
        return mounted_;
    }
    static bool run(const std::vector<std::string>& argv) {
        const pid_t pid = startOwnedChild(
            argv, nullptr, {{STDOUT_FILENO, -1, "/dev/null"}, {STDERR_FILENO, -1, "/dev/null"}});
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

    std::filesystem::path image_, folder_;
    bool ok_ = false;
    bool mounted_ = false;
};

}  // namespace tiltcal::testing
