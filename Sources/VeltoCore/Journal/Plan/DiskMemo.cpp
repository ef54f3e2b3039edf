#include "VeltoCore/Journal/Plan/DiskMemo.hpp"

#include <fcntl.h>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"

namespace velto::core {

DiskMemo::~DiskMemo() {
    for (int fd : opened_)
        files_->fileSystem().close(fd);
}

std::optional<std::string_view> DiskMemo::key(const std::filesystem::path& url) {
    std::string_view text = url.native();
    if (text.empty() || text.front() != '/') return std::nullopt;
    if (text.size() > 1 && text.back() == '/') return std::nullopt;
    // No empty, "." or ".." component.
    for (std::size_t slash = 0; slash != std::string_view::npos;
         slash = text.find('/', slash + 1)) {
        std::string_view rest = text.substr(slash + 1);
        if (rest.starts_with('/')) return std::nullopt;
        if (rest.starts_with('.')) {
            std::string_view name = rest.substr(0, rest.find('/'));
            if (name == "." || name == "..") return std::nullopt;
        }
    }
    return text;
}

std::optional<DiskMemo::Absent> DiskMemo::absentAt(std::string_view text) const {
    std::optional<Absent> found;
    facts_.walk(text, [&](std::size_t length, const Facts& facts) {
        if (facts.absent) found = Absent{length, facts.writableBelow};
        return !found;
    });
    return found;
}

void DiskMemo::checked(const std::filesystem::path& url) {
    auto text = key(url);
    if (text) {
        bool known = false;
        facts_.walk(*text, [&](std::size_t length, const Facts& facts) {
            known = facts.absent || (length == text->size() && facts.checked);
            return !known;
        });
        if (known) {
            // The text rules need no disk; keep them exact for every spelling.
            PlanFiles::checkedText(url);
            return;
        }
    }
    files_->checked(url);
    if (text) facts_[*text].checked = true;
}

std::optional<storage::FileStatus> DiskMemo::info(const std::filesystem::path& url) {
    auto text = key(url);
    if (!text) return files_->info(url);
    std::optional<storage::FileStatus> known;
    bool absent = false;
    facts_.walk(*text, [&](std::size_t length, const Facts& facts) {
        if (facts.absent) {
            absent = true;
        } else if (length == text->size()) {
            known = facts.status;
        }
        return !absent;
    });
    if (known) return known;
    if (absent) {
        PlanFiles::checkedText(url);
        return std::nullopt;
    }
    auto status = lookUp(url);
    Facts& facts = facts_[*text];
    if (status) {
        facts.status = status;
        facts.checked = true;
    } else {
        facts.absent = true;
    }
    return status;
}

int DiskMemo::folderAt(std::string_view text) {
    Facts& folder = facts_[text];
    if (folder.folder != -1) return folder.folder;
    folder.folder = -2;
    if (!folder.status || !folder.status->isDirectory()) return -2;
    int fd = storage::openNoSymlinks(files_->fileSystem(), std::string(text),
                                     O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -2;
    opened_.push_back(fd);
    folder.folder = fd;
    return fd;
}

std::optional<DiskMemo::Entry> DiskMemo::entryOf(const std::filesystem::path& url) {
    auto text = key(url);
    if (!text) return std::nullopt;
    const std::size_t slash = text->rfind('/');
    const std::string_view name = text->substr(slash + 1);
    // Another spelling of a non-ASCII name is found by the full probe.
    if (name.empty() || !base::isAscii(name)) return std::nullopt;
    int fd = folderAt(slash == 0 ? std::string_view("/") : text->substr(0, slash));
    if (fd < 0) return std::nullopt;
    return Entry{fd, std::string(name)};
}

std::optional<storage::FileStatus> DiskMemo::lookUp(const std::filesystem::path& url) {
    auto entry = entryOf(url);
    if (!entry) return files_->info(url);
    PlanFiles::checkedText(url);
    return files_->infoIn(entry->folder, entry->name, url);
}

std::optional<PlanFiles::OpenedFile> DiskMemo::openPlainFile(const std::filesystem::path& url) {
    auto text = key(url);
    if (!text) return std::nullopt;
    bool known = false;
    facts_.walk(*text, [&](std::size_t length, const Facts& facts) {
        known = facts.absent || (length == text->size() && facts.status);
        return !known;
    });
    if (known) return std::nullopt;
    auto entry = entryOf(url);
    if (!entry) return std::nullopt;
    PlanFiles::checkedText(url);
    auto opened = files_->openPlainFileIn(entry->folder, entry->name);
    if (!opened) return std::nullopt;
    // Reached through a folder opened with links refused and opened without following a
    // link itself: checked as `info` would have checked it.
    Facts& facts = facts_[*text];
    facts.status = opened->status;
    facts.checked = true;
    return opened;
}

bool DiskMemo::exists(const std::filesystem::path& url) {
    if (auto text = key(url)) {
        try {
            return info(url).has_value();
        } catch (...) {
            // A link, or a folder that cannot be searched: the plain question answers.
        }
    }
    return files_->exists(url);
}

void DiskMemo::requireWritable(const std::filesystem::path& url, const std::filesystem::path& at) {
    auto text = key(url);
    std::optional<Absent> absent = text ? absentAt(*text) : std::nullopt;
    if (absent && absent->writableBelow) return;
    files_->requireWritable(url, at);
    if (absent) facts_[text->substr(0, absent->length)].writableBelow = true;
}

}  // namespace velto::core
