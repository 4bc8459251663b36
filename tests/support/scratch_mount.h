// SPDX-License-Identifier: MIT
#pragma once
// A small file system of a test's own: a tmpfs of a given size mounted at a folder, for a full
// disk or (remounted) a read-only one that even root cannot write. Only root can mount: a test
// run by another account says so and skips, or uses a folder without write permission instead.
// Windows has no such mount: there the tests that need one skip.

#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <system_error>

namespace tiltcal::testing {

class ScratchMount {
  public:
#ifdef _WIN32
    static bool possible() {
        return false;
    }
#else
    static bool possible() {
        return ::geteuid() == 0;
    }
#endif

    /// Mounts a tmpfs of `size` ("64k") at `folder`, which is created.
    ScratchMount(std::filesystem::path folder, const std::string& size)
        : folder_(std::move(folder)) {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
#ifdef _WIN32
        (void)size;
#else
        const std::string options = "size=" + size + ",mode=0755";
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
#endif
    }
    ~ScratchMount() {
#ifndef _WIN32
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
#endif
    }
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    bool mounted() const {
        return mounted_;
    }
    const std::filesystem::path& folder() const {
        return folder_;
    }
    /// From now on nothing can be written there, by anyone.
    bool makeReadOnly() {
#ifdef _WIN32
        return false;
#else
        return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
#endif
    }

  private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

}  // namespace tiltcal::testing
