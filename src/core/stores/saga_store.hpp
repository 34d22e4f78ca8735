#pragma once
// The saga store contract. Held by the runtime for the infrastructure
// configuration; no run path uses it yet.

namespace vantiro::core {

class SagaStore {
public:
    virtual ~SagaStore() = default;
};

}  // namespace vantiro::core
