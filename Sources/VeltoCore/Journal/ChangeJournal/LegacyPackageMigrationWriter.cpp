#include "VeltoCore/Journal/ChangeJournal/LegacyPackageMigrationWriter.hpp"

#include <exception>
#include <filesystem>
#include <utility>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalFile.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/StoreFiles.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<ChangeJournal> makeJournal(const PackageMigrationWriterRequest& request,
                                           const storage::StorageEnvironment& environment) {
    const StoreLayout layout{fs::path(storage::PathAlias::standardized(request.internalRoot))};
    // The package is opened by descriptor, so it must exist first; the scratch area it lies
    // in is made on the first run.
    JournalFile(environment).createDirectory(layout.package());
    storage::LibraryRoot root = [&] {
        try {
            return storage::LibraryRoot::open(environment.fileSystem, request.root);
        } catch (const storage::StorageError& error) {
            if (error.kind() == storage::StorageError::Kind::io)
                throw JournalError::io(request.root, error.errorNumber());
            throw JournalError::unsafePath(request.root);
        }
    }();
    ChangeJournal::Setup setup{
        .root = std::move(root),
        .store = StoreFiles::open(layout, environment),
        .gate = LibraryGate::create(),
        .trashRoots = {},
        // A migration moves data and never throws any away: a record that trashes is not one
        // of its own.
        .recycle = [](const fs::path&) -> fs::path {
            throw JournalError::invalidRecord("a trash step in the package migration");
        },
        .onFixupsQueued = {},
    };
    return std::make_shared<ChangeJournal>(std::move(setup));
}

}  // namespace

LegacyPackageMigrationWriter::LegacyPackageMigrationWriter(PackageMigrationWriterRequest request,
                                                           storage::StorageEnvironment environment)
    : request_(std::move(request)), journal_(makeJournal(request_, environment)) {}

void LegacyPackageMigrationWriter::open(ChangeJournal::Held& held) {
    ChangeJournal& journal = *journal_;
    if (journal.state(held).prepared) return;
    try {
        journal.acquireWriter(held);
        if (request_.gate) request_.gate();
        journal.recover(held);
    } catch (...) {
        journal.abandonWriter(held);
        throw;
    }
}

void LegacyPackageMigrationWriter::recover() {
    journal_->async([this](ChangeJournal::Held& held) { open(held); }).get();
}

ChangeOutcome LegacyPackageMigrationWriter::execute(
    const ChangePlan& plan, std::shared_ptr<storage::Recycler> recycler,
    const ChangeSubmitting::Validation& validating) {
    ChangeJournal& journal = *journal_;
    StepRunner::Recycle recycling;
    if (recycler) recycling = StepRunner::recycling(std::move(recycler));
    return journal
        .async([&](ChangeJournal::Held& held) {
            open(held);
            ChangeJournal::Validating check;
            if (validating) {
                check = [&](const ChangeRecord& record) {
                    validating(ChangeJournal::outcome(record));
                };
            }
            return ChangeJournal::outcome(journal.executePlan(held, plan, recycling, check));
        })
        .get();
}

void LegacyPackageMigrationWriter::close() noexcept {
    try {
        journal_->async([this](ChangeJournal::Held& held) { journal_->abandonWriter(held); }).get();
    } catch (const std::exception& error) {
        base::Logger("Journal").error("Closing the package migration's journal failed: {}",
                                      ErrorDescription::describe(error));
    } catch (...) {
        base::Logger("Journal").error("Closing the package migration's journal failed");
    }
}

}  // namespace velto::core
