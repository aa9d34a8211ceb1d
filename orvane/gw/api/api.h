// `Api`: the HTTP handler that lets an operator read and edit one of the gateway's address
// lists (the block list at "/block", the debug list at "/debug"). Every answer is plain text
// ("text/plain"), the 404 ones included.
//
//   GET ?op=list            the list (read lock)
//   GET ?op=add&ip=ADDR     puts ADDR in, then the list (write lock)
//   GET ?op=del&ip=ADDR     takes ADDR out (absent: no error), then the list (write lock)
//   GET ?op=clear           empties the list, then the (empty) list (write lock)
//
// The list is answered 200 as one line per entry, each ended by a line feed, in no fixed
// order. Anything else (another method, another or no "op", LIST in capitals, add or del
// without "ip" or with an empty one) is answered 404 "not found" and changes nothing. Of a
// parameter given more than once only the first value counts. Entries are the texts the
// requests carried, compared exactly; nothing is checked or kept on disk.
//
// The editors have no authentication: the endpoint's address must stay private.
//
// Ownership: an `Api` points at a lock and a list that outlive it (the gateway's process-wide
// ones). Thread safety: `ServeHTTP` may run on many threads at once; the lock guards the list,
// and the one lock is shared by both lists and by the gateway's per-connection check.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "orvane/common/lib/httpserver/httpserver.h"

namespace orvane::gw::api {

namespace httpserver = ::orvane::common::lib::httpserver;

using IPList = std::unordered_set<std::string>;

struct Api {
  std::shared_mutex* rwLock;
  IPList* iplist;

  httpserver::Response ServeHTTP(const httpserver::Request& r) const;

  // The whole list as the answer; the caller holds the lock.
  httpserver::Response list() const;
  // The caller holds the lock for writing.
  void add(const std::string& ip) const { iplist->insert(ip); }
  void del(const std::string& ip) const { iplist->erase(ip); }
  void clear() const { iplist->clear(); }
};

// Routes `Api` at `path` for every method (all but GET are answered 404 "not found").
void Mount(httpserver::Server& server, const std::string& path, Api api);

// The first value of query parameter `name` in `target`'s query ("/block?op=add&ip=a"):
// pairs split at "&", name and value percent-decoded with "+" as a blank; a pair with a ";"
// or a bad escape is skipped. Absent when no pair has that name.
std::optional<std::string> QueryValue(std::string_view target, std::string_view name);

}  // namespace orvane::gw::api
