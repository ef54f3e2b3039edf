#include "VeltoStorage/Files/TreeCopy.hpp"

#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::storage {

TreeCopy::TreeCopy(StorageEnvironment environment)
    : staged_(environment), stream_(FileStream::over(environment.fileSystem)) {}

TreeCopy::TreeCopy(StagedWrite staged, FileStream stream)
    : staged_(std::move(staged)), stream_(std::move(stream)) {}

std::string TreeCopy::copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                               const Staging& staging, const CreationMode& mode,
                               Durability durability) const {
    FileSystem& fs = *staged_.environment().fileSystem;
    auto [hash, receipt] = staged_.run(to, staging, mode, durability, nullptr, [&](int fd, bool) {
        UniqueFd source(fs, FileStream::openRegularForReading(fs, from));
        return stream_.consume(source.get(), from, fd, to);
    });
    (void)receipt;
    return hash;
}

}  // namespace velto::storage
