/*
 * Keeps one map from subject to entry point, whose variant holds either the file or the legacy
 * kind. Both `Bind` overloads pass through `Check` before they insert, so a stored entry is
 * callable and of the kind its service takes. `BoundRows` and `Complete` walk the service tables
 * instead and ask the map about each subject.
 */
#include "orvane/processor/frame/entries.h"

namespace orvane::processor::frame {

errors::Result<void> EntryPoints::Check(std::string_view subject, Records kind, bool empty) const {
  const SubjectRow* row = FindSubject(subject);
  if (row == nullptr) return errors::Errorf("no processor service subscribes subject %q", subject);
  const ServiceRow& svc = ServiceOf(row->Service);
  if (svc.Records != kind) {
    return errors::Errorf("subject %v of %v takes %v requests", subject, svc.Name,
                          svc.Records == Records::File ? "file" : "legacy file");
  }
  if (empty) return errors::Errorf("empty entry point for subject %v", subject);
  if (entries_.contains(subject)) return errors::Errorf("subject %v is bound twice", subject);
  return {};
}

errors::Result<void> EntryPoints::Bind(std::string_view subject, FileEntry entry) {
  // `!entry` is evaluated before the move below, and a refusal returns here, so the map stays
  // unchanged.
  TRY(Check(subject, Records::File, !entry));
  entries_.emplace(std::string(subject), std::move(entry));
  return {};
}

errors::Result<void> EntryPoints::Bind(std::string_view subject, LegacyEntry entry) {
  TRY(Check(subject, Records::Legacy, !entry));
  entries_.emplace(std::string(subject), std::move(entry));
  return {};
}

const FileEntry* EntryPoints::File(std::string_view subject) const {
  const auto it = entries_.find(subject);
  // `get_if` gives null for a legacy entry. The pointer stays valid through later binds, because
  // map nodes do not move.
  return it == entries_.end() ? nullptr : std::get_if<FileEntry>(&it->second);
}

const LegacyEntry* EntryPoints::Legacy(std::string_view subject) const {
  const auto it = entries_.find(subject);
  return it == entries_.end() ? nullptr : std::get_if<LegacyEntry>(&it->second);
}

bool EntryPoints::Bound(std::string_view subject) const { return entries_.contains(subject); }

std::vector<const SubjectRow*> EntryPoints::BoundRows() const {
  std::vector<const SubjectRow*> out;
  for (const auto& row : Subjects()) {
    if (Bound(row.Subject)) out.push_back(&row);
  }
  return out;
}

errors::Result<void> EntryPoints::Complete(Service s) const {
  for (const auto& row : SubjectsOf(s)) {
    if (!Bound(row.Subject)) {
      return errors::Errorf("service %v: subject %v has no entry point (%v)", Name(s), row.Subject, row.Entry);
    }
  }
  return {};
}

}  // namespace orvane::processor::frame
