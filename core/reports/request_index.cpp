/*
 * Builds three lookup maps over one day's digest, keyed by string views into that digest, so the
 * digest must outlive the index; FreshDay builds a day's digest once on demand and its index from
 * it, and take_request_usage copies a recounted request's use onto a stored one.
 */
#include "reports/request_index.h"

namespace kelto {

RequestIndex::RequestIndex(const DayDigest& day) {
  // The first of equals is kept, as a digest lists a session once.
  for (const ProjectDigest& p : day.projects)
    for (const SessionDigest& s : p.sessions) {
      sessions_.emplace(std::make_pair(std::string_view(s.agent), std::string_view(s.session)), Found{&s, &p});
      // Keyed by session and start only, so a second request with the same pair is dropped.
      for (const Turn& t : s.turns) requests_.emplace(std::make_pair(std::string_view(s.session), t.start), &t);
    }
  for (const UnlistedUse& u : day.unlisted_usage)
    unlisted_.emplace(std::make_pair(std::string_view(u.agent), std::string_view(u.session)), &u);
}

const UnlistedUse* RequestIndex::unlisted(std::string_view agent, std::string_view session) const {
  auto it = unlisted_.find({agent, session});
  return it == unlisted_.end() ? nullptr : it->second;
}

RequestIndex::Found RequestIndex::session(std::string_view agent, std::string_view session) const {
  auto it = sessions_.find({agent, session});
  return it == sessions_.end() ? Found{} : it->second;
}

const Turn* RequestIndex::request(std::string_view session, uint64_t start) const {
  auto it = requests_.find({session, start});
  return it == requests_.end() ? nullptr : it->second;
}

const DayDigest* FreshDay::digest() {
  // A failed build is kept as well, so it is never tried again.
  if (!value_) value_.emplace(build_(date_, offset_));
  return value_->ok() ? &value_->value() : nullptr;
}

const RequestIndex* FreshDay::index() {
  const DayDigest* d = digest();
  if (!d) return nullptr;
  if (!index_) index_.emplace(*d);
  return &*index_;
}

// Only token, cost and model fields are copied; the stored request's start and other fields stay.
void take_request_usage(Turn& t, const Turn& f) {
  t.tokens = f.tokens;
  t.cost = f.cost;
  t.unpriced = f.unpriced;
  t.model = f.model;
  t.model_tokens = f.model_tokens;
}

}  // namespace kelto
