// The one file of the bindings that instantiates block_on (and so the one
// that pays for Asio's co_spawn machinery), built once for every interpreter.
#include "base/async/block_on.hpp"
#include "python/engine/engine_operation.hpp"

namespace vantiro::py {

void drive_engine_operation(async::Runtime& runtime, EngineOperation& operation, BridgeForm form,
                            const async::detail::WaitTick* tick) {
    EngineOperation::Frame* frame = operation.frame();
    if (form == BridgeForm::outside_runtime) {
        async::block_on_outside_runtime(runtime, std::move(frame->operation));
    } else if (tick != nullptr) {
        async::block_on_ticking(runtime, std::move(frame->operation), *tick);
    } else {
        async::block_on(runtime, std::move(frame->operation));
    }
}

}  // namespace vantiro::py
