/*
 * Limits how many wrapped handlers run at once: a call takes a slot in the shared count or gets
 * the prepared busy answer.
 */
#include "daemon/web/bounded.h"

#include <mutex>
#include <utility>

namespace web {

struct OutsideBound::Count {
  std::mutex mutex;
  int waiting = 0;
  const int limit;
  explicit Count(int limit) : limit(limit) {}
};

OutsideBound::OutsideBound(int limit) : count_(std::make_shared<Count>(limit)) {}

Handler OutsideBound::Around(Handler handler, Response busy) const {
  return [count = count_, handler = std::move(handler),
          busy = std::move(busy)](const Request& request) -> Response {
    {
      // Test and increment share one lock, so two requests cannot both take the last slot; the
      // block ends it before the handler runs.
      std::lock_guard lock(count->mutex);
      if (count->waiting >= count->limit) return busy;
      ++count->waiting;
    }
    // Released however the handler ends, an exception included.
    struct Release {
      Count& count;
      ~Release() {
        std::lock_guard lock(count.mutex);
        --count.waiting;
      }
    } release{*count};
    return handler(request);
  };
}

}  // namespace web
