#include "VeltoCore/Identity/IdentityPreferences.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Journal/JournalError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::readFile;
using test::TempDir;
using test::writeFile;

constexpr std::string_view kFrame = "10 20 800 600 0 0 1440 900 ";

storage::StorageEnvironment preferencesEnvironment() {
    return storage::StorageEnvironment::system(test::realFileSystem());
}

std::string domainXml(const PropertyList::Dictionary& domain) {
    return PropertyList(domain).toXml();
}

// A support root a/b/Velto inside a temporary folder, with the domains in
// a/b/.identity-preferences, and a configuration home that must stay untouched.
struct Domains {
    TempDir dir;
    fs::path support = dir / "a" / "b" / "Velto";
    fs::path folder = dir / "a" / "b" / ".identity-preferences";
    fs::path legacyFile = folder / "com.velto.test.plist";
    fs::path releaseFile = folder / "com.velto.app.plist";
    fs::path config = dir / "config";
    test::ScopedEnv configHome{"XDG_CONFIG_HOME", config.c_str()};
    base::Environment environment{{"VELTO_SUPPORT_ROOT", support.native()}};
};

TEST(IdentityPreferences, DomainFilesLieBesideTheSupportRoot) {
    Domains s;
    EXPECT_EQ(IdentityPreferences::domainFile("com.velto.app", s.environment), s.releaseFile);
    EXPECT_EQ(IdentityPreferences::domainFile(IdentityPreferences::legacyDomain, s.environment),
              s.legacyFile);
    // A trailing separator names the same support root.
    const base::Environment slash{{"VELTO_SUPPORT_ROOT", s.support.native() + "/"}};
    EXPECT_EQ(IdentityPreferences::domainFile("com.velto.app", slash), s.releaseFile);
    // Without the variable: the configuration home.
    EXPECT_EQ(IdentityPreferences::domainFile("com.velto.app", base::Environment{}),
              s.config / "velto" / "com.velto.app.plist");
    for (const char* name : {"", ".", "..", "a/b"}) {
        const auto error =
            errorOf<JournalError>([&] { IdentityPreferences::domainFile(name, s.environment); });
        ASSERT_TRUE(error.has_value()) << name;
        EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath) << name;
    }
}

TEST(IdentityPreferences, CarriesTheWindowFrameOnly) {
    Domains s;
    writeFile(s.legacyFile,
              domainXml({{"NSWindow Frame VeltoMainWindow", PropertyList(std::string(kFrame))},
                         {"Other", PropertyList("stays")}}));
    const auto values = IdentityPreferences::read(s.environment, preferencesEnvironment());
    EXPECT_EQ(values, (std::map<std::string, std::string>{
                          {"NSWindow Frame VeltoMainWindow", std::string(kFrame)}}));

    IdentityPreferences::apply(values, s.environment, preferencesEnvironment());
    const auto release =
        IdentityPreferences::readDomain("com.velto.app", s.environment, preferencesEnvironment());
    EXPECT_EQ(release, (PropertyList::Dictionary{
                           {"NSWindow Frame VeltoMainWindow", PropertyList(std::string(kFrame))}}));
    struct stat status {};
    ASSERT_EQ(::stat(s.releaseFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Nothing left beside it, nothing in the user's configuration.
    EXPECT_EQ(std::distance(fs::directory_iterator(s.folder), fs::directory_iterator()), 2);
    EXPECT_FALSE(fs::exists(s.config));
}

TEST(IdentityPreferences, NothingToCarryTouchesNothing) {
    const std::vector<std::string> legacy = {
        "",  // no file
        domainXml({}),
        domainXml({{"Other", PropertyList("x")}}),
        domainXml({{"NSWindow Frame VeltoMainWindow",
                    PropertyList(PropertyList::Value(std::int64_t{3}))}}),
        domainXml({{"NSWindow Frame VeltoMainWindow", PropertyList(PropertyList::Array{})}}),
    };
    for (const std::string& content : legacy) {
        Domains s;
        if (!content.empty()) writeFile(s.legacyFile, content);
        const auto values = IdentityPreferences::read(s.environment, preferencesEnvironment());
        EXPECT_TRUE(values.empty()) << content;
        // Even an unreadable release domain is not looked at.
        writeFile(s.releaseFile, "not a plist");
        IdentityPreferences::apply(values, s.environment, preferencesEnvironment());
        EXPECT_EQ(readFile(s.releaseFile), "not a plist");
    }
}

TEST(IdentityPreferences, TheReleaseEditionsOwnFrameWins) {
    Domains s;
    const PropertyList::Dictionary own{
        {"NSWindow Frame VeltoMainWindow", PropertyList("0 0 100 100 0 0 1440 900 ")},
        {"Count", PropertyList(PropertyList::Value(std::int64_t{4}))},
        {"When",
         PropertyList(PropertyList::Value(PropertyList::Date{std::chrono::seconds{86400}}))}};
    // Written by another writer, in another layout: the domain is written back in ours.
    std::string foreign = domainXml(own);
    foreign.insert(foreign.find("<dict>"), "<!-- written elsewhere -->\n");
    writeFile(s.releaseFile, foreign);
    IdentityPreferences::apply({{"NSWindow Frame VeltoMainWindow", std::string(kFrame)}},
                               s.environment, preferencesEnvironment());
    EXPECT_EQ(readFile(s.releaseFile), domainXml(own));
}

TEST(IdentityPreferences, AddsBesideExistingSettings) {
    Domains s;
    writeFile(s.releaseFile, domainXml({{"Other", PropertyList("kept")}}));
    IdentityPreferences::apply({{"NSWindow Frame VeltoMainWindow", std::string(kFrame)}},
                               s.environment, preferencesEnvironment());
    EXPECT_EQ(readFile(s.releaseFile),
              domainXml({{"NSWindow Frame VeltoMainWindow", PropertyList(std::string(kFrame))},
                         {"Other", PropertyList("kept")}}));
}

TEST(IdentityPreferences, WithoutSupportRootTheConfigurationHomeHoldsTheDomains) {
    TempDir dir;
    test::ScopedEnv configHome("XDG_CONFIG_HOME", (dir / "config").c_str());
    const base::Environment none;
    writeFile(dir / "config" / "velto" / "com.velto.test.plist",
              domainXml({{"NSWindow Frame VeltoMainWindow", PropertyList(std::string(kFrame))}}));
    const auto values = IdentityPreferences::read(none, preferencesEnvironment());
    ASSERT_EQ(values.size(), 1u);
    IdentityPreferences::apply(values, none, preferencesEnvironment());
    EXPECT_EQ(readFile(dir / "config" / "velto" / "com.velto.app.plist"),
              domainXml({{"NSWindow Frame VeltoMainWindow", PropertyList(std::string(kFrame))}}));
}

TEST(IdentityPreferences, AConfigurationHomeKeptElsewhereIsFollowed) {
    TempDir dir;
    const fs::path real = dir / "dotfiles" / "config";
    fs::create_directories(real / "velto");
    fs::create_directory_symlink(real, dir / "config");
    test::ScopedEnv configHome("XDG_CONFIG_HOME", (dir / "config").c_str());
    const base::Environment none;
    writeFile(real / "velto" / "com.velto.test.plist",
              domainXml({{"NSWindow Frame VeltoMainWindow", PropertyList(std::string(kFrame))}}));
    const auto values = IdentityPreferences::read(none, preferencesEnvironment());
    ASSERT_EQ(values.size(), 1u);
    IdentityPreferences::apply(values, none, preferencesEnvironment());
    EXPECT_TRUE(fs::is_regular_file(real / "velto" / "com.velto.app.plist"));

    // Below the folder of the domains, a link is still refused.
    TempDir elsewhere;
    writeFile(elsewhere / "planted.plist", domainXml({}));
    fs::remove(real / "velto" / "com.velto.test.plist");
    fs::create_symlink(elsewhere / "planted.plist", real / "velto" / "com.velto.test.plist");
    const auto error =
        errorOf<JournalError>([&] { IdentityPreferences::read(none, preferencesEnvironment()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
}

TEST(IdentityPreferences, DamagedDomainsFail) {
    Domains s;
    writeFile(s.legacyFile, PropertyList(PropertyList::Array{PropertyList("x")}).toXml());
    const auto root = errorOf<JournalError>(
        [&] { IdentityPreferences::read(s.environment, preferencesEnvironment()); });
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->kind(), JournalError::Kind::invalidRecord);

    for (const char* damaged : {"", "not a plist", "<plist><dict><key>a</key></dict></plist>"}) {
        writeFile(s.legacyFile, damaged);
        EXPECT_THROW(IdentityPreferences::read(s.environment, preferencesEnvironment()),
                     PropertyListError)
            << damaged;
    }

    fs::remove(s.legacyFile);
    fs::create_directories(s.legacyFile);
    const auto folder = errorOf<base::FileError>(
        [&] { IdentityPreferences::read(s.environment, preferencesEnvironment()); });
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->posixError(), EISDIR);

    fs::remove(s.legacyFile);
    // Sparse: larger than any preferences file without taking the space.
    writeFile(s.legacyFile, "");
    fs::resize_file(s.legacyFile, 5 * 1024 * 1024);
    const auto large = errorOf<base::FileError>(
        [&] { IdentityPreferences::read(s.environment, preferencesEnvironment()); });
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(large->code(), base::FileErrorCode::readTooLarge);

    // A damaged release domain stops the carry-over and stays as it was.
    writeFile(s.releaseFile, "<plist><array/></plist>");
    const auto release = errorOf<JournalError>([&] {
        IdentityPreferences::apply({{"NSWindow Frame VeltoMainWindow", std::string(kFrame)}},
                                   s.environment, preferencesEnvironment());
    });
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->kind(), JournalError::Kind::invalidRecord);
    EXPECT_EQ(readFile(s.releaseFile), "<plist><array/></plist>");
}

TEST(IdentityPreferences, SymbolicLinksAreRefused) {
    Domains s;
    TempDir elsewhere;
    writeFile(elsewhere / "com.velto.test.plist",
              domainXml({{"NSWindow Frame VeltoMainWindow", PropertyList(std::string(kFrame))}}));
    fs::create_directories(s.folder.parent_path());
    fs::create_directory_symlink(elsewhere.path(), s.folder);
    const auto read = errorOf<JournalError>(
        [&] { IdentityPreferences::read(s.environment, preferencesEnvironment()); });
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->kind(), JournalError::Kind::unsafePath);

    const auto write = errorOf<JournalError>([&] {
        IdentityPreferences::apply({{"NSWindow Frame VeltoMainWindow", std::string(kFrame)}},
                                   s.environment, preferencesEnvironment());
    });
    ASSERT_TRUE(write.has_value());
    EXPECT_EQ(write->kind(), JournalError::Kind::unsafePath);
    EXPECT_FALSE(fs::exists(elsewhere / "com.velto.app.plist"));
}

TEST(IdentityPreferences, AReadOnlyFolderFailsTheWrite) {
    Domains s;
    fs::create_directories(s.folder);
    for (const auto& item : fs::recursive_directory_iterator(s.dir.path())) {
        ASSERT_EQ(::lchown(item.path().c_str(), test::unprivilegedUid(), test::unprivilegedGid()),
                  0);
    }
    ASSERT_EQ(::lchown(s.dir.path().c_str(), test::unprivilegedUid(), test::unprivilegedGid()), 0);
    ASSERT_EQ(::chmod(s.folder.c_str(), 0555), 0);
    const int status = test::runUnprivileged([&] {
        try {
            IdentityPreferences::readDomain("com.velto.app", s.environment,
                                            preferencesEnvironment());
        } catch (const std::exception&) {
            return 3;
        }
        try {
            IdentityPreferences::apply({{"NSWindow Frame VeltoMainWindow", std::string(kFrame)}},
                                       s.environment, preferencesEnvironment());
        } catch (const std::exception&) {
            return fs::exists(s.releaseFile) ? 2 : 0;
        }
        return 1;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velto::core
