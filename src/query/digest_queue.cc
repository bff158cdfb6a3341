#include "query/digest_queue.h"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "log/log.h"

namespace qv::query {

namespace {

// IDs shown in the debug line of a send.
constexpr std::size_t kLoggedIds = 6;

}  // namespace

Result<std::shared_ptr<DigestQueue>> NewDigestQueue(int queueSize, std::int64_t setCapacity, int obfuscation,
                                                    BulkCreateFunc apiClient,
                                                    std::shared_ptr<DigestTickChan> ticks,
                                                    std::function<void()> quitFunc, CheckinStart checkin,
                                                    DeliveredFunc delivered) {
  if (setCapacity < 1 || setCapacity > 0xffffffff) return {nullptr, Errorf("invalid list capacity")};
  if (queueSize < 0) {
    return {nullptr, Errorf("invalid digest queue size %d: it must be 0 or more", queueSize)};
  }
  std::shared_ptr<DigestQueue> dq;
  try {
    dq = std::make_shared<DigestQueue>(DigestQueue::Key{}, queueSize, static_cast<std::uint32_t>(setCapacity),
                                       obfuscation, std::move(apiClient), std::move(delivered));
  } catch (const std::bad_alloc&) {
    // Refused here, the caller goes on without digests instead of failing again at every restart.
    return {nullptr,
            Errorf("no memory for a digest queue of %d and a list of %d slots", queueSize, setCapacity)};
  }
  dq->done_ = Go(kSendDigestsComponent, [dq, ticks = std::move(ticks), quitFunc = std::move(quitFunc),
                                         checkin = std::move(checkin)] {
    {
      const std::shared_ptr<State> state = checkin ? checkin(kSendDigestsComponent) : nullptr;
      std::optional<StateExit> exit;
      if (state) exit.emplace(*state);
      dq->sendDigestsToAPI(ticks, state.get());
    }
    if (quitFunc) quitFunc();
  });
  return {std::move(dq), {}};
}

DigestQueue::DigestQueue(Key, int queueSize, std::uint32_t setCapacity, int obfuscation,
                         BulkCreateFunc apiClient, DeliveredFunc delivered)
    : apiClient_(std::move(apiClient)),
      delivered_(std::move(delivered)),
      obfuscation_(obfuscation),
      queueSize_(static_cast<std::size_t>(queueSize)),
      digestChan_(MakeChan<QueryRecord>(queueSize_)),
      dict_(setCapacity) {}

QueueStatus DigestQueue::QueueQueryDigest(std::uint64_t id, std::uint32_t created, std::string_view type,
                                          std::string_view digest, const QueryTags& tags) {
  if (id == 0 || digest.empty()) return QueueStatus::kSkipped;
  std::lock_guard lock(dictMux_);
  if (closed_ || dict_.Touch(id)) return QueueStatus::kSkipped;
  // The ID is remembered only once its record is buffered, so a discarded family is offered again.
  // A full buffer is reported before a record (and its copy of the digest) is built only to be
  // discarded: under load most offers of unsent families meet a full buffer.
  if (digestChan_->Len() >= digestChan_->Cap()) return QueueStatus::kFull;
  if (!digestChan_->TrySend(QueryRecord{id, created, std::string(type), std::string(digest), tags})) {
    return QueueStatus::kFull;
  }
  dict_.Push(id);
  return QueueStatus::kQueued;
}

void DigestQueue::Close() {
  // Under the lock, so that no offer can reach the closed buffer.
  std::lock_guard lock(dictMux_);
  if (closed_) return;
  closed_ = true;
  digestChan_->Close();
}

std::string DigestQueue::String() const {
  std::lock_guard lock(dictMux_);
  return Sprintf("queue[%d]:%d lru[%d]:{%s}", queueSize_, digestChan_->Len(), dict_.Cap(), dict_.String());
}

void DigestQueue::sendDigestsToAPI(const std::shared_ptr<DigestTickChan>& ticks, State* state) {
  Sender s;
  s.pending.reserve(queueSize_);
  while (ticks->Recv()) {
    if (!sendPass(s, state)) return;
  }
  // The ticks ended first (the ticker stopped): a closed buffer still goes out, in one last pass.
  if (digestChan_->Closed()) (void)sendPass(s, state);
}

bool DigestQueue::sendPass(Sender& s, State* state) {
  while (s.pending.size() < queueSize_) {
    std::optional<QueryRecord> q = digestChan_->TryRecv();
    if (!q) break;
    if (obfuscation_ > kObfuscateDigest) q->Digest.clear();
    s.pending.push_back(std::move(*q));
  }
  // This task is the only receiver and nothing is sent after Close, so a closed, empty buffer stays so.
  if (digestChan_->Closed() && digestChan_->Len() == 0) {
    if (!s.pending.empty()) {
      const Error err = flushQueries(s.pending);
      if (state) err ? state->Error(err.Message()) : state->Ok();
      s.pending.clear();
    }
    return false;
  }
  if (s.pending.empty()) return true;

  // The outcome is reported once the pass is complete, so whoever watches the check-in sees its effect.
  const std::size_t n = std::min(s.batch, s.pending.size());
  if (const Error err = flushQueries(std::span(s.pending).first(n))) {
    if (s.batch > 1) s.batch /= 2;
    s.fullBatches = 0;
    if (s.pending.size() > queueSize_ / 2) {
      // Too much is waiting: forget these families, so they are offered again when next seen.
      std::lock_guard lock(dictMux_);
      for (const QueryRecord& q : s.pending) dict_.Evict(q.Id);
      s.pending.clear();
    }
    if (state) state->Error(err.Message());
    return true;
  }
  s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(n));
  if (n == s.batch) {
    if (++s.fullBatches >= kFullBatchesToGrow && s.pending.size() > s.batch) {
      s.batch *= 2;
      s.fullBatches = 0;
    }
  } else {
    s.fullBatches = 0;
  }
  if (state) state->Ok();
  return true;
}

Error DigestQueue::flushQueries(std::span<const QueryRecord> queries) const {
  if (queries.empty()) return {};
  if (log::Enabled(log::LogLevel::kDebug)) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < std::min(queries.size(), kLoggedIds); ++i) {
      ids.push_back(Sprintf("%016x", queries[i].Id));
    }
    if (queries.size() > kLoggedIds) ids.push_back(Sprintf("...(%d more)", queries.size() - kLoggedIds));
    QV_DEBUGF("-> QueryAPI: %v", ids);
  }
  if (Error err = apiClient_(queries)) {
    QV_WARNF("error sending %d digests to the API: %v", queries.size(), err);
    return err;
  }
  QV_DEBUGF("Sent %d Digests to the API without error", queries.size());
  if (delivered_) delivered_(queries.size());
  return {};
}

}  // namespace qv::query
