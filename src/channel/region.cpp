/*
 * Creates and maps one channel's shared memory. Region::create makes a fixed-size memfd and seals
 * it, and the Region constructor checks those seals and the size before mapping. box then hands
 * out pointers into the mapping, and UniqueFd closes owned descriptors.
 */
#include "region.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessar::channel {

namespace {

// F_SEAL_SEAL stops the seals from being lifted, so what the constructor checks stays true after
// mapping.
constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // The self-check above keeps a self-move from closing its own descriptor.
        reset();
        fd_ = other.release();
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

UniqueFd Region::create() {
    UniqueFd fd(::memfd_create("tessar-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd.get() < 0) throw std::runtime_error(system_error("memfd_create"));
    // The size must be set before sealing, since F_SEAL_GROW would then refuse it.
    if (::ftruncate(fd.get(), static_cast<off_t>(kRegionSize)) != 0)
        throw std::runtime_error(system_error("ftruncate"));
    // On any throw, fd's destructor closes the descriptor.
    if (::fcntl(fd.get(), F_ADD_SEALS, kRequiredSeals) != 0) throw std::runtime_error(system_error("F_ADD_SEALS"));
    return fd;
}

Region::Region(int fd) {
    // The seals first: once they hold, the size checked next cannot change.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals)
        throw RegionRefused("channel region is not sealed against resizing");
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kRegionSize))
        throw RegionRefused("channel region has the wrong size");
    void* memory = ::mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) throw RegionRefused(system_error("channel region cannot be mapped"));
    base_ = static_cast<uint8_t*>(memory);
}

Region::~Region() {
    if (base_) ::munmap(base_, kRegionSize);
}

BoxView Region::box(BoxId id) const {
    // ENGINE_TO_TEAM (1) starts at 65536: sequence there, sleeping at 65540, data at 65600.
    uint8_t* start = base_ + static_cast<size_t>(id) * kBoxSize;
    return {reinterpret_cast<uint32_t*>(start), reinterpret_cast<uint32_t*>(start + 4), start + kBoxControlSize};
}

}  // namespace tessar::channel
