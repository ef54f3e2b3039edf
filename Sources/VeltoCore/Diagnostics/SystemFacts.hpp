#pragma once

// The computer's and a volume's facts for the support report, read from what Linux offers:
// os-release and uname for the system's version, the firmware's product name or the device
// tree's model, /proc/cpuinfo, /proc/meminfo, and for a folder fstatfs with the mount table
// and the block device's sysfs attributes.
//
// Each query throws on a failure to read; a value the system does not give is empty
// (text) or absent (facts), which the report shows as "已省略". Files are read whole up to
// a bound, without following links and never blocking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::storage {
class FileSystem;
}

namespace velto::core {

struct VolumeFacts {
    std::optional<std::string> format;  // the file system's type ("ext4", "btrfs", "nfs4")
    std::optional<bool> local;
    std::optional<bool> internal;
    std::optional<bool> caseSensitive;
    std::optional<std::uint64_t> availableBytes;

    friend bool operator==(const VolumeFacts&, const VolumeFacts&) = default;
};

class SystemFacts {
public:
    virtual ~SystemFacts() = default;

    virtual std::string operatingSystem() const = 0;
    virtual std::string hardwareModel() const = 0;
    virtual std::string processorBrand() const = 0;
    virtual std::uint64_t physicalMemory() const = 0;
    // The facts of the volume that holds the folder `root`.
    virtual VolumeFacts volume(const std::filesystem::path& root) const = 0;
};

class LinuxSystemFacts final : public SystemFacts {
public:
    // The file system must outlive the facts.
    explicit LinuxSystemFacts(storage::FileSystem& fs) : fs_(&fs) {}

    // The distribution's name and version, then "Linux", the kernel's release and machine.
    std::string operatingSystem() const override;
    std::string hardwareModel() const override;
    std::string processorBrand() const override;
    std::uint64_t physicalMemory() const override;
    VolumeFacts volume(const std::filesystem::path& root) const override;

    // The parsers behind the queries, on the files' text.
    // PRETTY_NAME of an os-release file, else NAME and VERSION; "" when none is given.
    static std::string osReleaseName(std::string_view text);
    // The first "model name" of /proc/cpuinfo (else "Hardware", "cpu model" or "Processor"
    // as other architectures write it); "" when none is given.
    static std::string cpuBrand(std::string_view text);
    // MemTotal of /proc/meminfo in bytes; nothing when absent or malformed.
    static std::optional<std::uint64_t> memTotal(std::string_view text);
    // The file-system type of the mount of the device major:minor in a mountinfo text.
    static std::optional<std::string> mountType(std::string_view mountinfo, unsigned major,
                                                unsigned minor);
    // Local or network by the file-system type; nothing for a type that can be either.
    static std::optional<bool> isLocalType(std::string_view type);
    // Whether names differ by case, by the file-system type; nothing where it depends.
    static std::optional<bool> isCaseSensitiveType(std::string_view type);

private:
    storage::FileSystem* fs_;
};

}  // namespace velto::core
