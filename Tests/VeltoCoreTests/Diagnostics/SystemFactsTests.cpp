#include "VeltoCore/Diagnostics/SystemFacts.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <fstream>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Diagnostics/DiagnosticErrorCode.hpp"

namespace velto::core {
namespace {

TEST(SystemFactsParsersTest, OsReleaseNamesTheDistribution) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
         "(bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"NAME=Fedora\nVERSION='40 (Workstation)'\n", "Fedora 40 (Workstation)"},
        {"NAME=Arch\n", "Arch"},
        {"PRETTY_NAME_X=x\nID=y\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LinuxSystemFacts::osReleaseName(c.text), c.expected) << c.text;
    }
}

TEST(SystemFactsParsersTest, CpuBrandAndMemoryFromProcFiles) {
    EXPECT_EQ(
        LinuxSystemFacts::cpuBrand("processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: "
                                   "AMD EPYC 7763 64-Core Processor\n\nmodel name\t: other\n"),
        "AMD EPYC 7763 64-Core Processor");
    EXPECT_EQ(LinuxSystemFacts::cpuBrand("processor\t: 0\nHardware\t: BCM2835\n"), "BCM2835");
    EXPECT_EQ(LinuxSystemFacts::cpuBrand("processor\t: 0\n"), "");

    EXPECT_EQ(LinuxSystemFacts::memTotal("MemTotal:       16314412 kB\nMemFree: 1 kB\n"),
              16314412ull * 1024);
    EXPECT_EQ(LinuxSystemFacts::memTotal("MemFree: 1 kB\n"), std::nullopt);
    EXPECT_EQ(LinuxSystemFacts::memTotal("MemTotal: 12x kB\n"), std::nullopt);
    EXPECT_EQ(LinuxSystemFacts::memTotal("MemTotal: 99999999999999999999 kB\n"), std::nullopt);
}

TEST(SystemFactsParsersTest, MountTypeOfADevice) {
    const std::string table =
        "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
        "27 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
        "30 27 0:45 / /mnt/share rw - nfs4 server:/export rw\n"
        "31 27 259:2 /home /srv/home rw master:3 - ext4 /dev/nvme0n1p2 rw";
    EXPECT_EQ(LinuxSystemFacts::mountType(table, 259, 2), "ext4");
    EXPECT_EQ(LinuxSystemFacts::mountType(table, 0, 45), "nfs4");
    EXPECT_EQ(LinuxSystemFacts::mountType(table, 259, 20), std::nullopt);
    EXPECT_EQ(LinuxSystemFacts::mountType(table, 0, 2), std::nullopt);
}

TEST(SystemFactsParsersTest, PlaceAndCaseByType) {
    EXPECT_EQ(LinuxSystemFacts::isLocalType("ext4"), true);
    EXPECT_EQ(LinuxSystemFacts::isLocalType("nfs4"), false);
    EXPECT_EQ(LinuxSystemFacts::isLocalType("cifs"), false);
    EXPECT_EQ(LinuxSystemFacts::isLocalType("fuse.sshfs"), false);
    EXPECT_EQ(LinuxSystemFacts::isLocalType("fuse.other"), std::nullopt);
    EXPECT_EQ(LinuxSystemFacts::isCaseSensitiveType("ext4"), true);
    EXPECT_EQ(LinuxSystemFacts::isCaseSensitiveType("vfat"), false);
    EXPECT_EQ(LinuxSystemFacts::isCaseSensitiveType("ntfs3"), std::nullopt);
}

std::uint64_t memTotalOfThisMachine() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0;
    in >> key >> value;
    EXPECT_EQ(key, "MemTotal:");
    return value * 1024;
}

TEST(SystemFactsTest, ThisMachinesFacts) {
    const LinuxSystemFacts facts(*test::realFileSystem());
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    const std::string system = facts.operatingSystem();
    EXPECT_NE(system.find(std::string("Linux ") + names.release + " " + names.machine),
              std::string::npos)
        << system;
    EXPECT_EQ(facts.physicalMemory(), memTotalOfThisMachine());
    EXPECT_FALSE(facts.processorBrand().empty());
    EXPECT_NO_THROW((void)facts.hardwareModel());
}

TEST(SystemFactsTest, ThisMachinesTemporaryVolume) {
    test::TempDir dir;
    const LinuxSystemFacts facts(*test::realFileSystem());
    const VolumeFacts volume = facts.volume(dir.path());
    ASSERT_TRUE(volume.format.has_value());
    EXPECT_FALSE(volume.format->empty());
    struct statvfs expected {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &expected), 0);
    const double available = static_cast<double>(expected.f_bavail) * expected.f_frsize;
    ASSERT_TRUE(volume.availableBytes.has_value());
    // Other writers on the machine may change the free space between the two queries.
    EXPECT_NEAR(static_cast<double>(*volume.availableBytes), available, available * 0.05 + 1e8);
    if (volume.local == false) {
        EXPECT_EQ(volume.internal, false);
    }
}

TEST(SystemFactsTest, AMissingFolderFailsWithTheFileDomainsCode) {
    test::TempDir dir;
    const LinuxSystemFacts facts(*test::realFileSystem());
    try {
        (void)facts.volume(dir / "missing");
        FAIL() << "no failure";
    } catch (const std::exception& error) {
        EXPECT_EQ(DiagnosticErrorCode::make(error), "NSCocoaErrorDomain#4");
    }
}

}  // namespace
}  // namespace velto::core
