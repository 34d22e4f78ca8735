"""Provider calls of the model-calling nodes against the provider stand-in.

Run by test_ai_nodes_workflow.py inside a network namespace where the
providers' names resolve to 127.0.0.1; skipped anywhere else."""
import base64
import json
import os
import pathlib
import subprocess
import sys
import urllib.request

import pytest

from vantiro import _vantiro

if os.environ.get("VANTIRO_AI_NETNS") != "1":
    pytest.skip("runs inside the provider namespace only", allow_module_level=True)

STUB = pathlib.Path(__file__).resolve().parents[2] / "support" / "ai_provider_stub.py"
SENTINEL = "sk-SENTINEL-7f3a-KEY"
KEY_VARIABLES = ["OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY", "MISTRAL_API_KEY", "COHERE_API_KEY",
                 "DEEPSEEK_API_KEY"]


class Stub:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def call(self, path, doc=None):
        data = None if doc is None else json.dumps(doc).encode()
        with urllib.request.urlopen(urllib.request.Request(self.base + path, data=data)) as r:
            return json.loads(r.read())

    def reset(self):
        self.call("/reset", {})

    def queue(self, *replies):
        self.call("/queue", list(replies))

    def requests(self):
        return self.call("/requests")


@pytest.fixture(scope="module")
def stub():
    child = subprocess.Popen([sys.executable, str(STUB), "serve", os.environ["AI_STUB_TLS"]], stdout=subprocess.PIPE,
                             text=True)
    port = int(child.stdout.readline())
    yield Stub(port)
    child.kill()
    child.wait()


@pytest.fixture
def fresh(stub, monkeypatch):
    stub.reset()
    for name in KEY_VARIABLES + ["GEMINI_API_KEY"]:
        monkeypatch.setenv(name, SENTINEL)
    monkeypatch.delenv("VANTIRO_GOVERNANCE_REQUIRED", raising=False)
    _vantiro.clear_governance_required_override()
    return stub


def run(node_type, config, inputs):
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    builder = _vantiro.WorkflowBuilder()
    builder.add_node(node_type, "call", config)
    return runtime.execute(builder.build(registry), inputs)["results"]["call"]


def chat_reply(message, finish="stop", usage=None):
    return {"json": {"choices": [{"message": message, "finish_reason": finish}],
                     "usage": usage or {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3}}}


@pytest.mark.parametrize("model, host, path, provider", [
    ("gpt-4o", "api.openai.com", "/v1/chat/completions", "OpenAI"),
    ("mistral-small", "api.mistral.ai", "/v1/chat/completions", "Mistral"),
    ("command-r", "api.cohere.ai", "/v1/chat/completions", "Cohere"),
    ("deepseek-chat", "api.deepseek.com", "/chat/completions", "DeepSeek"),
])
def test_chat_completions_providers(fresh, model, host, path, provider):
    out = run("LLMNode", {}, {"model": model, "system_prompt": "be brief", "messages": "first", "prompt": "second",
                              "tools": [{"name": "lookup", "parameters": {"type": "object"}}, {"name": 3}],
                              "temperature": 0.25})
    assert out["response"] == "stub: second" and out["provider"] == provider and out["model"] == model
    assert out["usage"] == {"prompt_tokens": 7, "completion_tokens": 3, "total_tokens": 10}
    assert out["messages"] == [{"role": "assistant", "content": "stub: second"}]
    [seen] = fresh.requests()
    assert (seen["host"], seen["path"], seen["query"]) == (host, path, {})
    assert seen["headers"]["authorization"] == "Bearer " + SENTINEL
    assert seen["headers"]["content-type"] == "application/json"
    assert json.loads(seen["body"]) == {
        "model": model,
        "messages": [{"role": "system", "content": "be brief"}, {"role": "user", "content": "first"},
                     {"role": "user", "content": "second"}],
        "tools": [{"type": "function", "function": {"name": "lookup", "description": "",
                                                    "parameters": {"type": "object"}}}],
        "temperature": 0.25}


def test_anthropic_and_google_wire_forms(fresh):
    fresh.queue({"json": {"content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"},
                                      {"type": "tool_use", "id": "tu1", "name": "lookup", "input": {"q": "x"}}],
                          "stop_reason": "tool_use", "usage": {"input_tokens": 10, "output_tokens": 5}}})
    out = run("LLMNode", {}, {"model": "claude-3-5-sonnet", "system_prompt": "sys", "prompt": "hi",
                              "tools": [{"name": "lookup", "description": "find"}]})
    assert out["response"] == "a\nb" and out["finish_reason"] == "tool_use" and out["provider"] == "Anthropic"
    assert out["tool_calls"] == [{"id": "tu1", "function_name": "lookup", "arguments": '{"q":"x"}'}]
    assert out["usage"]["total_tokens"] == 15
    [seen] = fresh.requests()
    assert (seen["host"], seen["path"]) == ("api.anthropic.com", "/v1/messages")
    assert seen["headers"]["x-api-key"] == SENTINEL and seen["headers"]["anthropic-version"] == "2023-06-01"
    assert "authorization" not in seen["headers"]
    assert json.loads(seen["body"]) == {
        "model": "claude-3-5-sonnet", "messages": [{"role": "user", "content": "hi"}], "max_tokens": 4096,
        "system": "sys", "tools": [{"name": "lookup", "description": "find", "input_schema": {}}]}

    fresh.reset()
    out = run("LLMNode", {}, {"model": "gemini-1.5-pro", "messages": [{"role": "assistant", "content": "earlier"},
                                                                      {"role": "user", "content": "now"}],
                              "max_tokens": 64, "temperature": 0.5})
    assert out["response"] == "stub: now" and out["finish_reason"] == "STOP" and out["provider"] == "Google"
    [seen] = fresh.requests()
    assert (seen["host"], seen["path"]) == ("generativelanguage.googleapis.com",
                                            "/v1beta/models/gemini-1.5-pro:generateContent")
    assert seen["query"] == {"key": [SENTINEL]} and "authorization" not in seen["headers"]
    assert json.loads(seen["body"]) == {
        "contents": [{"role": "model", "parts": [{"text": "earlier"}]}, {"role": "user", "parts": [{"text": "now"}]}],
        "generationConfig": {"temperature": 0.5, "maxOutputTokens": 64}}


def test_tool_calls_of_a_chat_completions_reply(fresh):
    fresh.queue(chat_reply({"content": None, "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "f", "arguments": '{"a":1}'}},
        {"id": "c2", "function": {"name": "g"}}, {"function": {"name": "skipped"}}]}, finish="tool_calls"))
    out = run("LLMNode", {}, {"model": "gpt-4o", "prompt": "call"})
    assert out["response"] == "" and out["finish_reason"] == "tool_calls"
    assert out["tool_calls"] == [{"id": "c1", "function_name": "f", "arguments": '{"a":1}'},
                                 {"id": "c2", "function_name": "g", "arguments": "{}"}]


def test_retries_on_429_and_5xx_with_the_event(fresh):
    _vantiro._diag.capture()
    fresh.queue({"status": 429, "json": {"error": {"message": "slow down"}}},
                {"status": 503, "json": {}},
                {"status": 400, "raw": "<html>bad gateway page</html>", "content_type": "text/html"},
                chat_reply({"content": "finally"}))
    out = run("LLMNode", {"retry_backoff_ms": 1}, {"model": "gpt-4o", "prompt": "p"})
    assert out["response"] == "finally" and len(fresh.requests()) == 4
    retries = [f for _, target, m, f in _vantiro._diag.events()
               if m == "retrying LLM API request" and target == "vantiro_nodes::ai::llm_node"]
    assert [r["attempt"] for r in retries] == ["1", "2", "3"]
    assert {"run_id", "node_id", "backoff_ms"} <= set(retries[0])
    assert SENTINEL not in repr(_vantiro._diag.events()) and SENTINEL not in json.dumps(out)

    # Retries spent: the last 5xx fails as an error status.
    fresh.reset()
    fresh.queue(*[{"status": 500, "json": {"error": {"message": "boom"}}}] * 2)
    with pytest.raises(RuntimeError, match="LLM API returned error status 500 Internal Server Error: boom"):
        run("LLMNode", {"retry_backoff_ms": 1, "max_retries": 1}, {"model": "gpt-4o", "prompt": "p"})
    assert len(fresh.requests()) == 2


def test_error_statuses_fail_at_once_without_the_key(fresh):
    # A provider that echoes the key in its error text.
    fresh.queue({"status": 401, "json": {"error": {"message": f"Incorrect API key provided: {SENTINEL}"}}})
    with pytest.raises(RuntimeError) as failed:
        run("LLMNode", {}, {"model": "gemini-pro", "prompt": "p"})
    text = str(failed.value)
    assert "LLM API returned error status 401 Unauthorized: Incorrect API key provided: [redacted]" in text
    assert SENTINEL not in text and "?key" not in text
    assert len(fresh.requests()) == 1

    # A time-out names no URL with its query.
    fresh.reset()
    fresh.queue({"delay_ms": 1500, "json": {}})
    with pytest.raises(RuntimeError, match="LLM API request failed") as failed:
        run("LLMNode", {"timeout_ms": 300, "max_retries": 0}, {"model": "gemini-pro", "prompt": "p"})
    assert SENTINEL not in str(failed.value) and "?key" not in str(failed.value)

    # A malformed body is retried, and its excerpt is clipped at a character.
    fresh.reset()
    fresh.queue({"status": 200, "raw": "x" * 499 + "\u00e9" + "y" * 600, "content_type": "text/plain"})
    with pytest.raises(RuntimeError) as failed:
        run("LLMNode", {"max_retries": 0}, {"model": "gpt-4o", "prompt": "p"})
    text = str(failed.value)
    assert "LLM API returned invalid JSON (status 200 OK)" in text
    assert "Body: " + "x" * 499 in text and "\u00e9" not in text and "y" not in text.split("Body: ")[1], text[-200:]

    # A well-formed reply of the wrong shape is not retried.
    fresh.reset()
    fresh.queue({"json": {"choices": []}})
    with pytest.raises(RuntimeError, match="OpenAI response has empty 'choices' array"):
        run("LLMNode", {}, {"model": "gpt-4o", "prompt": "p"})
    assert len(fresh.requests()) == 1


def test_missing_keys_and_messages(fresh, monkeypatch):
    monkeypatch.delenv("GOOGLE_API_KEY")
    monkeypatch.delenv("GEMINI_API_KEY")
    with pytest.raises(RuntimeError, match="API key not found for provider Google: set GOOGLE_API_KEY or "
                                           "GEMINI_API_KEY in .env"):
        run("LLMNode", {}, {"model": "gemini-pro", "prompt": "p"})
    with pytest.raises(RuntimeError, match="prompt or messages"):
        run("LLMNode", {}, {"model": "gpt-4o", "messages": [{"role": "user"}]})
    assert fresh.requests() == []


def test_embeddings_single_and_batch(fresh, monkeypatch):
    monkeypatch.setenv("EMBEDDING_MODEL", "gpt-embed")
    out = run("EmbeddingNode", {}, {"texts": ["alpha"], "text": "ignored"})
    assert out["dimensions"] == 16 and len(out["embedding"]) == 16 and out["model"] == "gpt-embed"
    assert out["embeddings"] == [out["embedding"]]
    assert out["usage"] == {"prompt_tokens": 1, "completion_tokens": 0, "total_tokens": 1}
    [seen] = fresh.requests()
    assert (seen["host"], seen["path"]) == ("api.openai.com", "/v1/embeddings")
    assert json.loads(seen["body"]) == {"model": "gpt-embed", "input": "alpha"}

    fresh.reset()
    fresh.queue({"json": {"data": [{"embedding": [1, None, 2.5]}, {"embedding": [0, 0, 0, 1]}]}})
    out = run("EmbeddingNode", {}, {"texts": ["a", 7, "b", "c"], "model": "gemini-embed"})
    assert out["dimensions"] == 2 and out["embedding"] == [1.0, 2.5] and len(out["embeddings"]) == 2
    assert out["usage"] == {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0}
    [seen] = fresh.requests()
    assert seen["path"] == "/v1beta/models/gemini-embed:embedContent" and seen["query"] == {"key": [SENTINEL]}
    assert json.loads(seen["body"]) == {"model": "gemini-embed", "input": ["a", "b", "c"]}

    fresh.reset()
    fresh.queue({"status": 401, "raw": "k" * 800 + SENTINEL, "content_type": "text/plain"})
    with pytest.raises(RuntimeError) as failed:
        run("EmbeddingNode", {}, {"text": "x"})
    assert "embedding API returned error status 401 Unauthorized: " + "k" * 500 in str(failed.value)
    assert "k" * 501 not in str(failed.value) and SENTINEL not in str(failed.value)
    fresh.queue({"json": {"data": [{"vector": []}]}})
    with pytest.raises(RuntimeError, match="embedding response item missing 'embedding' array"):
        run("EmbeddingNode", {}, {"text": "x"})
    fresh.queue({"json": {"data": []}})
    out = run("EmbeddingNode", {}, {"text": "x"})
    assert out["dimensions"] == 0 and out["embeddings"] == [] and "embedding" not in out


def answer(text):
    return {"json": {"choices": [{"message": {"content": text}}]}}


def test_analysis_nodes_send_one_request_and_read_the_answer_leniently(fresh, monkeypatch):
    monkeypatch.setenv("DEFAULT_LLM_MODEL", "gpt-4o-mini")
    fresh.queue(answer('Sure:\n```json\n{"label": "spam", "confidence": 0.9, "scores": {"spam": 0.9, "ham": "x"}}\n```'))
    out = run("ClassificationNode", {"labels": ["spam", "ham"], "examples": [{"text": "buy", "label": "spam"}, 5]},
              {"text": "win money"})
    assert out == {"label": "spam", "labels": ["spam"], "confidence": 0.9, "scores": {"ham": 0.0, "spam": 0.9},
                   "reasoning": "", "model": "gpt-4o-mini", "provider": "OpenAI"}
    [seen] = fresh.requests()
    body = json.loads(seen["body"])
    assert body["temperature"] == 0.0 and body["model"] == "gpt-4o-mini"
    assert body["messages"][0]["content"].endswith('Examples:\nText: "buy"\nLabel: "spam"')
    assert body["messages"][1] == {"role": "user", "content": "Classify the following text:\n\nwin money"}

    fresh.reset()
    fresh.queue({"json": {"content": [{"type": "text", "text": '{"summary": "one two three", "key_points": ["a", 1, "b"]}'}]}})
    out = run("SummarizationNode", {"mode": "Bullets", "length": "tokens", "temperature": 0.2},
              {"text": " ".join(["w"] * 12), "max_tokens": 30, "model": "claude-3-haiku"})
    assert out["summary"] == "one two three" and out["word_count"] == 3 and out["reduction_ratio"] == 0.25
    assert out["key_points"] == ["a", "b"] and out["provider"] == "Anthropic"
    [seen] = fresh.requests()
    body = json.loads(seen["body"])
    assert body["max_tokens"] == 4096 and body["temperature"] == 0.2
    assert "Stay within approximately 30 tokens." in body["system"]

    fresh.reset()
    fresh.queue({"json": {"candidates": [{"content": {"parts": [{"text": '[1, 2]'}]}}]}})
    with pytest.raises(RuntimeError, match="could not extract JSON from classification response"):
        run("SentimentNode", {}, {"text": "fine", "model": "gemini-pro"})
    fresh.queue({"json": {"candidates": [{"content": {"parts": [
        {"text": '{"sentiment": "mixed", "score": 1, "aspects": [{"aspect": "food", "score": 0.2}, "x"]}'}]}}]}})
    out = run("SentimentNode", {"aspects": ["food"]}, {"text": "fine", "model": "gemini-pro"})
    assert out["sentiment"] == "mixed" and out["score"] == 1.0 and out["confidence"] == 0.0
    assert out["aspects"] == [{"aspect": "food", "score": 0.2}] and out["reasoning"] == ""
    seen = fresh.requests()[-1]
    assert json.loads(seen["body"])["generationConfig"] == {"temperature": 0.0}

    # One request only: a 503 is not retried, and the key stays out of the error.
    fresh.reset()
    fresh.queue({"status": 503, "raw": f"down {SENTINEL}", "content_type": "text/plain"})
    with pytest.raises(RuntimeError) as failed:
        run("SentimentNode", {}, {"text": "fine", "model": "gemini-pro"})
    assert "classification LLM API returned error status 503 Service Unavailable: down [redacted]" in str(failed.value)
    assert len(fresh.requests()) == 1


def test_vision_speech_image_and_transcription(fresh, monkeypatch):
    for name in ("VISION_MODEL", "TTS_MODEL", "IMAGE_GEN_MODEL", "WHISPER_MODEL"):
        monkeypatch.delenv(name, raising=False)
    fresh.queue(chat_reply({"content": "a cat"}, usage={"prompt_tokens": 5, "completion_tokens": 2,
                                                        "total_tokens": 7}))
    out = run("VisionNode", {}, {"image": "https://img.example/cat.png", "prompt": "what?", "model": "gpt-4o"})
    assert out == {"response": "a cat", "model": "gpt-4o", "usage": {"prompt_tokens": 5, "completion_tokens": 2}}
    out = run("VisionNode", {}, {"image": "iVBOR", "prompt": "what?", "model": "claude-3", "provider": "anthropic",
                                 "max_tokens": 50})
    assert out["response"] == "stub: " and out["usage"] == {"prompt_tokens": 7, "completion_tokens": 3}
    openai, anthropic = [json.loads(r["body"]) for r in fresh.requests()]
    assert openai["messages"][0]["content"][1] == {"type": "image_url",
                                                   "image_url": {"url": "https://img.example/cat.png"}}
    assert openai["max_tokens"] == 1024
    assert anthropic["messages"][0]["content"][0] == {
        "type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBOR"}}
    with pytest.raises(RuntimeError, match="'provider': expected openai, anthropic, or google, got OpenAI"):
        run("VisionNode", {}, {"image": "x", "prompt": "p", "model": "m", "provider": "OpenAI"})

    fresh.reset()
    out = run("TextToSpeechNode", {}, {"text": "hello", "model": "", "speed": 9.5})
    assert out == {"audio": base64.b64encode(b"ID3-audio-bytes").decode(), "model": "", "voice": "alloy"}
    [seen] = fresh.requests()
    assert seen["path"] == "/v1/audio/speech"
    assert json.loads(seen["body"]) == {"model": "", "input": "hello", "voice": "alloy", "speed": 4.0}

    fresh.reset()
    monkeypatch.setenv("IMAGE_GEN_MODEL", "dall-e-3")
    out = run("ImageGenerationNode", {}, {"prompt": "a fox", "n": 2, "quality": "hd"})
    assert out["model"] == "dall-e-3" and out["revised_prompt"] == "revised" and len(out["images"]) == 2
    assert json.loads(fresh.requests()[0]["body"]) == {"model": "dall-e-3", "prompt": "a fox", "n": 2,
                                                       "size": "1024x1024", "quality": "hd"}
    fresh.queue({"status": 400, "json": {"error": {"message": "bad prompt"}}})
    with pytest.raises(RuntimeError, match=r"Image generation API returned 400 Bad Request: \{\"error\""):
        run("ImageGenerationNode", {}, {"prompt": "x"})

    fresh.reset()
    out = run("AudioNode", {}, {"audio": base64.b64encode(b"RIFF\x00\x01wav").decode(), "model": "whisper-1",
                                "language": "en"})
    assert out == {"text": "hello from audio", "model": "whisper-1", "duration": 2.5}
    [seen] = fresh.requests()
    assert seen["path"] == "/v1/audio/transcriptions"
    assert seen["headers"]["content-type"].startswith("multipart/form-data; boundary=")
    assert 'name="file"; filename="audio.wav"' in seen["body"] and 'name="response_format"' in seen["body"]
    assert seen["body"].index('name="model"') < seen["body"].index('name="language"')
    with pytest.raises(RuntimeError, match="invalid base64 audio data"):
        run("AudioNode", {}, {"audio": "not base64!", "model": "whisper-1"})
    with pytest.raises(RuntimeError, match="set WHISPER_MODEL in .env"):
        run("AudioNode", {}, {"audio": ""})


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na = sum(x * x for x in a) ** 0.5
    nb = sum(y * y for y in b) ** 0.5
    return 0.0 if na == 0 or nb == 0 else dot / (na * nb)


def test_retrieval_pipeline_with_embeddings_from_the_provider(fresh, monkeypatch):
    sys.path.insert(0, str(STUB.parent))
    from ai_provider_stub import embed
    monkeypatch.setenv("EMBEDDING_MODEL", "gpt-embed")
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    text = "Cats purr softly. Dogs bark loudly at night. Zebras graze quietly. Quick brown foxes jump."
    builder = _vantiro.WorkflowBuilder()
    builder.add_node("TextSplitterNode", "split", {"strategy": "sentence", "chunk_size": 30, "overlap": 0})
    builder.add_node("EmbeddingNode", "embed", {})
    builder.add_node("EmbeddingStoreNode", "store", {})
    builder.connect("split", "chunks", "embed", "texts")
    builder.connect("split", "chunks", "store", "chunks")
    builder.connect("embed", "embeddings", "store", "embeddings")
    results = runtime.execute(builder.build(registry), {"text": text})["results"]
    chunks = results["split"]["chunks"]
    assert chunks == ["Cats purr softly.", "Dogs bark loudly at night.", "Zebras graze quietly.",
                      "Quick brown foxes jump."]
    assert results["store"] == {"stored_count": 4, "collection": "default"}

    query = "dogs barking"
    builder = _vantiro.WorkflowBuilder()
    builder.add_node("EmbeddingNode", "embed_query", {})
    builder.add_node("RAGPipelineNode", "rag", {"query": query})
    builder.add_node("RerankNode", "rerank", {"query": query})
    builder.connect("embed_query", "embedding", "rag", "query_embedding")
    builder.connect("rag", "sources", "rerank", "results")
    results = runtime.execute(builder.build(registry), {"text": query})["results"]
    expected = sorted(chunks, key=lambda c: -cosine(embed(c), embed(query)))
    rag = results["rag"]
    assert [s["content"] for s in rag["sources"]] == expected and rag["source_count"] == 4
    assert rag["context"] == "Query: dogs barking\n\n---\n\n" + "\n\n---\n\n".join(expected)
    for source in rag["sources"]:
        assert source["score"] == pytest.approx(cosine(embed(source["content"]), embed(query)), abs=1e-5)
    reranked = results["rerank"]["reranked"]
    assert reranked[0]["content"] == "Dogs bark loudly at night." and reranked[0]["keyword_score"] == 0.5
    # One embedding request per workflow, the batch as an array.
    inputs = [json.loads(r["body"])["input"] for r in fresh.requests()]
    assert inputs == [chunks, query]


def test_a_key_unfit_for_a_header_sends_nothing(fresh, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-line\nbreak")
    with pytest.raises(RuntimeError, match="invalid API key header: failed to parse header value"):
        run("LLMNode", {"max_retries": 1, "retry_backoff_ms": 1}, {"model": "gpt-4o", "prompt": "p"})
    with pytest.raises(RuntimeError, match="invalid API key header: failed to parse header value"):
        run("SentimentNode", {}, {"model": "gpt-4o", "text": "p"})
    assert fresh.requests() == []
