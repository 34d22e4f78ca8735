// The one file of the bindings that instantiates block_on (and so the one
// that pays for Asio's co_spawn machinery), built once for every interpreter.
#include "base/async/block_on.hpp"
#include "python/engine/engine_operation.hpp"

namespace vantiro::py {

void drive_engine_operation(async::Runtime& runtime, EngineOperation& operation, BridgeForm form,
                            const async::detail::WaitTick* tick) {
    EngineOperation::Frame* frame = operation.frame();
    const ExecutorAdapter adapter = frame->adapter;
    auto adapt = [adapter](const boost::asio::any_io_executor& ex) {
        return adapter.adapt != nullptr ? adapter.adapt(ex, adapter.state) : ex;
    };
    if (form == BridgeForm::outside_runtime) {
        async::block_on_outside_runtime(runtime, std::move(frame->operation), adapt);
    } else if (tick != nullptr) {
        async::block_on_ticking(runtime, std::move(frame->operation), *tick, adapt);
    } else {
        async::block_on_adapted(runtime, std::move(frame->operation), adapt);
    }
}

}  // namespace vantiro::py
