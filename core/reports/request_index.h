// The sessions and requests of one day's digest, found by what names them
// in any build of that day: a session by its agent and identifier, a
// request by its session and start. A request's id is no name for it: ids
// are numbered across the day by start time, so they shift whenever the
// day's set of requests changes (a folder excluded, a session found late).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "digest/digest.h"
#include "shared/result.h"

namespace kelto {

class RequestIndex {
 public:
  explicit RequestIndex(const DayDigest& day);

  // The session of that agent and identifier, with the project listing it.
  struct Found {
    const SessionDigest* session = nullptr;
    const ProjectDigest* project = nullptr;
  };
  Found session(std::string_view agent, std::string_view session) const;
  // The use of that agent's session the day lists in no project.
  const UnlistedUse* unlisted(std::string_view agent, std::string_view session) const;
  // The request of that session (any agent) that started at `start`.
  const Turn* request(std::string_view session, uint64_t start) const;

 private:
  std::map<std::pair<std::string_view, std::string_view>, Found> sessions_;
  std::map<std::pair<std::string_view, uint64_t>, const Turn*> requests_;
  std::map<std::pair<std::string_view, std::string_view>, const UnlistedUse*> unlisted_;
};

// Builds a fresh digest of a local day at a UTC offset (the daily job's
// digest of the agents' transcripts and git).
using DayDigestBuilder = std::function<Result<DayDigest>(std::string_view date, int64_t offset_seconds)>;

// A stored day built again from its transcripts, on first use and at most
// once, with its index: what every step of an upgrade compares with.
class FreshDay {
 public:
  FreshDay(std::string date, int64_t offset_seconds, const DayDigestBuilder& build)
      : date_(std::move(date)), offset_(offset_seconds), build_(build) {}
  FreshDay(const FreshDay&) = delete;
  FreshDay& operator=(const FreshDay&) = delete;

  int64_t offset_seconds() const { return offset_; }
  // None when it cannot be built.
  const DayDigest* digest();
  const RequestIndex* index();

 private:
  std::string date_;
  int64_t offset_;
  const DayDigestBuilder& build_;
  std::optional<Result<DayDigest>> value_;
  std::optional<RequestIndex> index_;
};

// A request takes its use as a recount of its transcript gives it.
void take_request_usage(Turn& request, const Turn& recounted);

}  // namespace kelto
