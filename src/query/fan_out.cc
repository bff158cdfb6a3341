/*
 * Creates all the output queues up front, then starts one task that copies each event pointer from
 * the input onto every output. The task waits for room on the blocking outputs and skips any
 * non-blocking output that is full. When the input closes, the task ends the loop and closes every
 * output.
 */
#include "query/fan_out.h"

#include <algorithm>
#include <utility>

#include "base/task.h"
#include "log/log.h"

namespace qv::query {

std::vector<std::shared_ptr<QueryEventChan>> FanOut(std::shared_ptr<QueryEventChan> input,
                                                    std::size_t capacity, int blocking, int nonBlocking) {
  // Negative counts are taken as 0, so FanOut(in, 8, -1, 2) makes two outputs, both non-blocking.
  const std::size_t waiting = static_cast<std::size_t>(std::max(blocking, 0));
  const std::size_t total = waiting + static_cast<std::size_t>(std::max(nonBlocking, 0));
  std::vector<std::shared_ptr<QueryEventChan>> outputs;
  outputs.reserve(total);
  for (std::size_t i = 0; i < total; ++i) outputs.push_back(MakeChan<std::shared_ptr<QueryEvent>>(capacity));

  Go("FanOut", [input = std::move(input), outputs, waiting] {
    while (std::optional<std::shared_ptr<QueryEvent>> event = input->Recv()) {
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (i < waiting) {
          outputs[i]->Send(*event);
        } else if (!outputs[i]->TrySend(*event)) {
          QV_DEBUGF("Fanout did not write to channel!");
        }
      }
    }
    for (const auto& out : outputs) out->Close();
  });
  return outputs;
}

}  // namespace qv::query
