// A directory on a file system slower than loopback: an ext4 image on a
// loop device, mounted "sync", so that every write waits for the (image's)
// disk. Made and mounted by Make, unmounted and deleted by the destructor.
// Needs root (mount); without it Make says why and the caller skips.
//
// By hand: truncate -s 1300M /tmp/slow.img; mkfs.ext4 -q -F /tmp/slow.img;
// mkdir /tmp/slow; mount -o loop,sync /tmp/slow.img /tmp/slow; and after:
// umount /tmp/slow; rm /tmp/slow.img.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"

namespace halvo::bench {

class SlowDisk {
 public:
  // An image of `mib` MiB under parent, mounted at parent/slow.
  static Result<std::unique_ptr<SlowDisk>> Make(const std::string& parent, std::uint64_t mib) {
    if (::geteuid() != 0) return Fail(Error("needs root to mount a loop device"));
    auto disk = std::unique_ptr<SlowDisk>(new SlowDisk(parent + "/slow.img", parent + "/slow"));
    std::filesystem::create_directories(disk->dir_);
    const std::string make = fmt::format("truncate -s {}M '{}' && mkfs.ext4 -q -F '{}' && mount -o loop,sync '{}' '{}'",
                                         mib, disk->image_, disk->image_, disk->image_, disk->dir_);
    if (std::system(make.c_str()) != 0) return Fail(Error(fmt::format("could not make it: {}", make)));
    disk->mounted_ = true;
    return disk;
  }
  ~SlowDisk() {
    if (mounted_ && std::system(fmt::format("umount '{}'", dir_).c_str()) != 0) {
      std::fprintf(stderr, "slow disk: %s stays mounted\n", dir_.c_str());
    }
    std::filesystem::remove(image_);
    std::filesystem::remove(dir_);
  }
  SlowDisk(const SlowDisk&) = delete;
  SlowDisk& operator=(const SlowDisk&) = delete;

  const std::string& Dir() const { return dir_; }

 private:
  SlowDisk(std::string image, std::string dir) : image_(std::move(image)), dir_(std::move(dir)) {}

  std::string image_;
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace halvo::bench
