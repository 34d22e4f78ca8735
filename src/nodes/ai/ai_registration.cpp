/*
 * Hands the registry one freshly made factory for each model-calling node type, from the language
 * model to text-to-speech; the order of the calls is the registration order, and the result of
 * each registration is discarded.
 */
#include "nodes/ai/ai_nodes.hpp"

namespace vantiro::nodes {

void register_ai_family(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_llm_factory());
    (void)registry.register_factory(make_embedding_factory());
    (void)registry.register_factory(make_classification_factory());
    (void)registry.register_factory(make_sentiment_factory());
    (void)registry.register_factory(make_summarization_factory());
    (void)registry.register_factory(make_vision_factory());
    (void)registry.register_factory(make_audio_factory());
    (void)registry.register_factory(make_image_generation_factory());
    (void)registry.register_factory(make_text_to_speech_factory());
}

}  // namespace vantiro::nodes
