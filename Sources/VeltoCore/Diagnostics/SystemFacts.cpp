#include "VeltoCore/Diagnostics/SystemFacts.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

// /proc and /sys files are a few kilobytes; a mount table of a busy host stays far below.
constexpr std::size_t kFileLimit = 4 * 1024 * 1024;

// Not the kernel's CIFS/SMB2 constants from linux/magic.h, which lacks them.
constexpr long kCifsMagic = static_cast<long>(0xFF534D42u);
constexpr long kSmb2Magic = static_cast<long>(0xFE534D42u);

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const std::size_t begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

// The file's text, or nothing when it does not exist or is a link, which is never followed
// (a distribution's /etc/os-release links to /usr/lib/os-release, read next).
std::optional<std::string> readIfPresent(storage::FileSystem& fs, const fs::path& path) {
    try {
        return storage::readAll(fs, path, kFileLimit);
    } catch (const storage::StorageError& error) {
        if (error.errorNumber() == ENOENT) return std::nullopt;
        if (error.kind() == storage::StorageError::Kind::symbolicLink) return std::nullopt;
        throw;
    }
}

// The value of `key` in "KEY=value" lines, quotes and backslash escapes removed.
std::optional<std::string> shellValue(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
            continue;
        std::string_view value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            out += value[i];
        }
        return out;
    }
    return std::nullopt;
}

// The value after "name<spaces>:" in the first such line of /proc/cpuinfo.
std::optional<std::string> cpuField(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || trimmed(line.substr(0, colon)) != name) continue;
        return std::string(trimmed(line.substr(colon + 1)));
    }
    return std::nullopt;
}

// Whether the device of the block device major:minor sits inside the computer: nothing when
// sysfs does not say (a virtual device such as device mapper or a loop device, no block
// device at all).
std::optional<bool> internalDevice(storage::FileSystem& fs, unsigned major, unsigned minor) {
    if (major == 0) return std::nullopt;
    const std::string link = fmt::format("/sys/dev/block/{}:{}", major, minor);
    std::array<char, 4096> target{};
    const ssize_t length = fs.readlinkat(AT_FDCWD, link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    const fs::path device = (fs::path("/sys/dev/block") /
                             std::string_view(target.data(), static_cast<std::size_t>(length)))
                                .lexically_normal();
    const std::string text = device.string();
    if (!text.starts_with("/sys/devices/") || text.find("/virtual/") != std::string::npos) {
        return std::nullopt;
    }
    if (text.find("/usb") != std::string::npos) return false;
    try {
        const bool partition = readIfPresent(fs, device / "partition").has_value();
        const fs::path disk = partition ? device.parent_path() : device;
        const auto removable = readIfPresent(fs, disk / "removable");
        if (!removable) return std::nullopt;
        const std::string_view flag = trimmed(*removable);
        if (flag == "0") return true;
        if (flag == "1") return false;
    } catch (const std::exception&) {
        // sysfs only hints at the device's place; without it the place stays unknown.
    }
    return std::nullopt;
}

}  // namespace

std::string LinuxSystemFacts::osReleaseName(std::string_view text) {
    if (auto pretty = shellValue(text, "PRETTY_NAME"); pretty && !pretty->empty()) return *pretty;
    const std::string name = shellValue(text, "NAME").value_or("");
    const std::string version = shellValue(text, "VERSION").value_or("");
    if (name.empty() || version.empty()) return name + version;
    return name + " " + version;
}

std::string LinuxSystemFacts::cpuBrand(std::string_view text) {
    for (std::string_view name : {"model name", "Hardware", "cpu model", "Processor", "cpu"}) {
        if (auto value = cpuField(text, name); value && !value->empty()) return *value;
    }
    return {};
}

std::optional<std::uint64_t> LinuxSystemFacts::memTotal(std::string_view text) {
    const auto value = cpuField(text, "MemTotal");
    if (!value || !value->ends_with(" kB")) return std::nullopt;
    const std::string_view digits = trimmed(std::string_view(*value).substr(0, value->size() - 3));
    std::uint64_t kibibytes = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), kibibytes);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return std::nullopt;
    }
    if (kibibytes > UINT64_MAX / 1024) return std::nullopt;
    return kibibytes * 1024;
}

std::optional<std::string> LinuxSystemFacts::mountType(std::string_view mountinfo, unsigned major,
                                                       unsigned minor) {
    const std::string device = fmt::format("{}:{}", major, minor);
    std::optional<std::string> found;
    while (!mountinfo.empty()) {
        const std::size_t end = mountinfo.find('\n');
        const std::string_view line = mountinfo.substr(0, end);
        mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
        // "id parent major:minor root mount-point options [optional...] - type source ..."
        std::size_t at = 0;
        for (int field = 0; field < 2 && at != std::string_view::npos; ++field) {
            at = line.find(' ', at);
            if (at != std::string_view::npos) ++at;
        }
        if (at == std::string_view::npos || line.substr(at, line.find(' ', at) - at) != device) {
            continue;
        }
        const std::size_t separator = line.find(" - ");
        if (separator == std::string_view::npos) continue;
        const std::string_view rest = line.substr(separator + 3);
        const std::string_view type = rest.substr(0, rest.find(' '));
        // Bind mounts repeat a device with the same type; the last mount is the one in use.
        if (!type.empty()) found = std::string(type);
    }
    return found;
}

std::optional<bool> LinuxSystemFacts::isLocalType(std::string_view type) {
    static constexpr std::array<std::string_view, 16> network{
        "nfs",   "nfs4",       "cifs",      "smb3", "smbfs",  "ncpfs",          "afs",
        "9p",    "ceph",       "glusterfs", "coda", "lustre", "fuse.glusterfs", "fuse.sshfs",
        "davfs", "fuse.rclone"};
    for (std::string_view name : network) {
        if (type == name) return false;
    }
    if (type == "fuse" || type == "fuseblk" || type.starts_with("fuse.")) return std::nullopt;
    return true;
}

std::optional<bool> LinuxSystemFacts::isCaseSensitiveType(std::string_view type) {
    static constexpr std::array<std::string_view, 3> folding{"vfat", "msdos", "exfat"};
    static constexpr std::array<std::string_view, 17> exact{
        "ext2", "ext3", "ext4", "btrfs",    "xfs",   "tmpfs",    "zfs",   "f2fs",    "overlay",
        "nfs",  "nfs4", "jfs",  "reiserfs", "ramfs", "squashfs", "erofs", "bcachefs"};
    for (std::string_view name : folding) {
        if (type == name) return false;
    }
    for (std::string_view name : exact) {
        if (type == name) return true;
    }
    return std::nullopt;
}

std::string LinuxSystemFacts::operatingSystem() const {
    struct utsname names {};
    if (::uname(&names) != 0) throw std::system_error(errno, std::generic_category(), "uname");
    std::optional<std::string> release = readIfPresent(*fs_, "/etc/os-release");
    if (!release) release = readIfPresent(*fs_, "/usr/lib/os-release");
    std::string text = release ? osReleaseName(*release) : std::string();
    if (!text.empty()) text += ", ";
    return text + fmt::format("{} {} {}", names.sysname, names.release, names.machine);
}

std::string LinuxSystemFacts::hardwareModel() const {
    for (const char* path :
         {"/sys/devices/virtual/dmi/id/product_name", "/sys/firmware/devicetree/base/model"}) {
        if (auto text = readIfPresent(*fs_, path)) {
            // The device tree ends its text with a zero byte.
            return std::string(trimmed(std::string_view(*text).substr(0, text->find('\0'))));
        }
    }
    return {};
}

std::string LinuxSystemFacts::processorBrand() const {
    return cpuBrand(storage::readAll(*fs_, "/proc/cpuinfo", kFileLimit));
}

std::uint64_t LinuxSystemFacts::physicalMemory() const {
    const std::string text = storage::readAll(*fs_, "/proc/meminfo", kFileLimit);
    if (auto bytes = memTotal(text)) return *bytes;
    throw storage::StorageError::io("/proc/meminfo", EINVAL);
}

VolumeFacts LinuxSystemFacts::volume(const fs::path& root) const {
    // The root the user opened, wherever its links lead: only the volume is asked about.
    const int opened = fs_->openat(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (opened < 0) throw storage::StorageError::io(root.string(), -opened);
    storage::UniqueFd fd(*fs_, opened);
    struct ::statfs volume {};
    if (const int rc = fs_->fstatfs(fd.get(), &volume); rc < 0) {
        throw storage::StorageError::io(root.string(), -rc);
    }
    struct ::statx status {};
    if (const int rc = fs_->statx(fd.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &status);
        rc < 0) {
        throw storage::StorageError::io(root.string(), -rc);
    }

    VolumeFacts facts;
    facts.availableBytes =
        static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_bsize);
    const std::string mounts = fmt::format("/proc/{}/mountinfo", ::getpid());
    try {
        if (auto table = readIfPresent(*fs_, mounts)) {
            facts.format = mountType(*table, status.stx_dev_major, status.stx_dev_minor);
        }
    } catch (const std::exception&) {
        // The type stays unknown; the magic number below still tells a network volume.
    }
    const long magic = static_cast<long>(volume.f_type);
    if (magic == NFS_SUPER_MAGIC || magic == SMB_SUPER_MAGIC || magic == kCifsMagic ||
        magic == kSmb2Magic || magic == AFS_SUPER_MAGIC || magic == V9FS_MAGIC) {
        facts.local = false;
    } else if (facts.format) {
        facts.local = isLocalType(*facts.format);
    }
    if (facts.format) facts.caseSensitive = isCaseSensitiveType(*facts.format);
    if (facts.local == false) {
        facts.internal = false;
    } else {
        facts.internal = internalDevice(*fs_, status.stx_dev_major, status.stx_dev_minor);
    }
    return facts;
}

}  // namespace velto::core
