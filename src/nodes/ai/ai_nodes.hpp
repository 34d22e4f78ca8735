#pragma once
// The model-calling family of the node library: factories and registration.
#include <memory>

#include "core/node_api/node_registry.hpp"

namespace vantiro::nodes {

std::unique_ptr<core::NodeFactory> make_llm_factory();
std::unique_ptr<core::NodeFactory> make_embedding_factory();
std::unique_ptr<core::NodeFactory> make_classification_factory();
std::unique_ptr<core::NodeFactory> make_sentiment_factory();
std::unique_ptr<core::NodeFactory> make_summarization_factory();
std::unique_ptr<core::NodeFactory> make_vision_factory();
std::unique_ptr<core::NodeFactory> make_audio_factory();
std::unique_ptr<core::NodeFactory> make_image_generation_factory();
std::unique_ptr<core::NodeFactory> make_text_to_speech_factory();

// The family's types in their registration order.
void register_ai_family(core::NodeRegistry& registry);

}  // namespace vantiro::nodes
