#pragma once

// Process-wide switches of the record journal's files. Still to come: the journal's own
// file writes.

namespace velto::core::JournalFile {

// Whether journal writes are synced for real: read once from VELTO_JOURNAL_SYNC (true unless
// it is "0"); true when the variable is not set. Test runs set it to "0".
bool syncEnabled();

}  // namespace velto::core::JournalFile
