#pragma once

// Which scheduled Bubbles of a library fall due today and how each stands, and when the
// next scheduled run anywhere in the library is.
//
// A Bubble is scheduled when its meta record's trigger text parses into a schedule. Nothing
// is cached: every call parses every trigger again and rereads the records it needs. Day
// boundaries and fire times are those of the calendar passed in (the callers pass
// `Calendar::shanghai()`).

#include <optional>
#include <vector>

#include "VeltoBase/Time/Calendar.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Schedule/TodayItem.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core::TodayBoard {

// The Bubbles whose first fire time within the local day holding `now` (start included,
// end excluded) exists, in due order, each with its last completion from the conversation
// records and its state at `now`. `store` is the internal store whose per-Bubble folders
// hold the conversation records of Bubbles that have an identity UUID; the records are
// read through `fileSystem`.
//
// Reads files: blocking, and meant for a worker thread (a `base::Task`), never the main
// thread. Holds no lock and shares nothing between calls, so calls may run concurrently.
// Never fails: unreadable folders and records only leave out a last-run time.
std::vector<TodayItem> items(const LibraryTree& in, base::Instant now,
                             const base::Calendar& calendar, const StoreLayout& store,
                             storage::FileSystem& fileSystem);

// The earliest fire time strictly after `after` over every scheduled Bubble of the tree,
// with no day window and whatever today's runs did. Reads no files; never fails.
std::optional<base::Instant> nextFire(const LibraryTree& in, base::Instant after,
                                      const base::Calendar& calendar);

}  // namespace velto::core::TodayBoard
