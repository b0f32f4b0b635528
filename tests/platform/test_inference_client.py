import pytest

from tests.support.completion_server import chat_body, unused_port
from vorn_orvia_ai.foundation_models import Generation, ModelInference
from vorn_orvia_ai.metanames import GenTextParamsMetaNames as GenParams
from vorn_orvia_ai.qrm_client_error import (
    ApiRequestFailure,
    CannotSetProjectOrSpace,
    ConnectionDropped,
    GatewayTimeoutError,
    InvalidCredentialsError,
    MalformedResponseError,
    QrmClientError,
    ServiceConnectionError,
)

MODEL = "vorn/granite-test"
GOOD = {"model_id": MODEL, "credentials": {"apikey": "k", "url": "http://h"}, "project_id": "p"}


def make_client(server, params=None, **credentials_extra):
    return ModelInference(
        model_id=MODEL, params=params, credentials=server.credentials(**credentials_extra), project_id="proj-1"
    )


def decoding_fields(request):
    """The request body without the model and the prompt."""
    return {key: value for key, value in request.json.items() if key not in ("model", "prompt")}


# --------------------------------------------------------------------------- request shape


def test_request_carries_path_token_model_prompt_and_project(completion_server):
    completion_server.enqueue_completion("  padded answer\n")
    # the data-platform form of the credentials is accepted too
    credentials = completion_server.credentials(apikey="s3cret", username="admin", instance_id="tallowmere")
    client = ModelInference(model_id=MODEL, credentials=credentials, project_id="proj-42")

    assert client.generate_text("Capital of France?") == "  padded answer\n"  # returned unchanged
    assert "s3cret" not in repr(client)

    (request,) = completion_server.requests
    assert (request.method, request.path) == ("POST", "/v1/completions")
    assert request.header("Authorization") == "Bearer s3cret"
    assert request.header("Content-Type") == "application/json"
    assert request.header("X-Vorn-Project-Id") == "proj-42"
    assert (request.json["model"], request.json["prompt"]) == (MODEL, "Capital of France?")


@pytest.mark.parametrize(
    "params, expected",
    [
        (None, {"temperature": 0}),
        ({GenParams.DECODING_METHOD: "greedy", GenParams.MAX_NEW_TOKENS: 4096}, {"temperature": 0, "max_tokens": 4096}),
        ({GenParams.MAX_NEW_TOKENS: 60, GenParams.MIN_NEW_TOKENS: 1}, {"temperature": 0, "max_tokens": 60, "min_tokens": 1}),
        # greedy decoding ignores the sampling knobs
        ({GenParams.DECODING_METHOD: "GREEDY", GenParams.TOP_P: 0.5, GenParams.TOP_K: 3}, {"temperature": 0}),
        ({GenParams.DECODING_METHOD: "sample"}, {"temperature": 1.0}),
        (
            {GenParams.DECODING_METHOD: "sample", GenParams.TEMPERATURE: 0.7, GenParams.TOP_P: 0.9, GenParams.TOP_K: 50,
             GenParams.RANDOM_SEED: 7, GenParams.REPETITION_PENALTY: 1.1},
            {"temperature": 0.7, "top_p": 0.9, "top_k": 50, "seed": 7, "repetition_penalty": 1.1},
        ),
        # a temperature without a decoding method asks for sampling
        ({GenParams.TEMPERATURE: 0.3}, {"temperature": 0.3}),
        ({GenParams.STOP_SEQUENCES: "\n\n"}, {"temperature": 0, "stop": ["\n\n"]}),
        ({GenParams.STOP_SEQUENCES: ["END", "###"]}, {"temperature": 0, "stop": ["END", "###"]}),
        # None values count as absent, unknown names are dropped
        ({GenParams.MAX_NEW_TOKENS: None, "truncate_input_tokens": 10}, {"temperature": 0}),
    ],
)
def test_generation_parameters_are_mapped_onto_the_request(completion_server, params, expected):
    make_client(completion_server, params).generate_text("hi")
    assert decoding_fields(completion_server.requests[0]) == expected


def test_call_parameters_override_the_client_defaults(completion_server):
    client = make_client(completion_server, {GenParams.MAX_NEW_TOKENS: 100, GenParams.MIN_NEW_TOKENS: 5})
    client.generate_text("hi", params={GenParams.MAX_NEW_TOKENS: 10})
    client.generate_text("hi")
    first, second = completion_server.requests
    assert (first.json["max_tokens"], first.json["min_tokens"]) == (10, 5)
    assert (second.json["max_tokens"], second.json["min_tokens"]) == (100, 5)


@pytest.mark.parametrize("api, given, path, root", [
    *(("completions", suffix, "/v1/completions", "") for suffix in ["", "/", "/v1", "/v1/", "/v1/completions"]),
    *(("chat", suffix, "/v1/chat/completions", "") for suffix in ["", "/v1", "/v1/chat/completions"]),
    # the query goes with every request, and is part of the service's root (two tenants, two services)
    ("chat", "/?tenant=a", "/v1/chat/completions?tenant=a", "?tenant=a"),
    ("completions", "/v1?tenant=a&region=eu", "/v1/completions?tenant=a&region=eu", "?tenant=a&region=eu"),
    ("chat", "/proxy/v1/chat/completions?a=1&a=2&t=b%2Fc#part", "/proxy/v1/chat/completions?a=1&a=2&t=b%2Fc",
     "/proxy?a=1&a=2&t=b%2Fc"),
])
def test_paths_are_joined_on_the_url_and_its_query_is_kept(completion_server, api, given, path, root):
    client = make_client(completion_server, url=completion_server.url + given, api=api)
    client.generate_text("x")
    assert completion_server.requests[0].path == path
    assert client.root_url == completion_server.url + root
    assert client.endpoint == completion_server.url + path


@pytest.mark.parametrize(
    "api, system_prompt, expected",
    [
        ("chat", None, {"messages": [{"role": "user", "content": "Hi?"}]}),
        ("chat", "Be brief.", {"messages": [{"role": "system", "content": "Be brief."},
                                            {"role": "user", "content": "Hi?"}]}),
        # the completion protocol has no system message: it goes before the prompt
        ("completions", "Be brief.", {"prompt": "Be brief.\n\nHi?"}),
    ],
)
def test_protocol_decides_path_body_and_the_settings_sent(completion_server, api, system_prompt, expected):
    params = {GenParams.MAX_NEW_TOKENS: 60, GenParams.MIN_NEW_TOKENS: 1, GenParams.STOP_SEQUENCES: "END",
              GenParams.RANDOM_SEED: 3}
    client = make_client(completion_server, params, api=api, system_prompt=system_prompt)
    assert client.generate_text("Hi?").startswith("completion of: ")
    (request,) = completion_server.requests
    assert request.header("Authorization") == "Bearer test-apikey"
    assert request.header("X-Vorn-Project-Id") == "proj-1"
    # the chat protocol leaves out the fields hosted chat services do not know (min_tokens here)
    settings = {"temperature": 0, "max_tokens": 60, "stop": ["END"], "seed": 3,
                **({} if api == "chat" else {"min_tokens": 1})}
    assert request.json == {"model": MODEL, **expected, **settings}


@pytest.mark.parametrize(
    "answer, generation",
    [
        (chat_body("Paris"), Generation("Paris", 3, 2)),
        (chat_body(""), Generation("", 3, 2)),  # a model may say nothing
        (chat_body(None, refusal="I can't help with that."), Generation("I can't help with that.", 3, 2)),
        ({"choices": [{"message": {"content": None}}], "usage": {"prompt_tokens": 4}}, Generation("", 4, None)),
        ({"choices": [{"message": {"content": [{"type": "text", "text": "Par"}, {"type": "text", "text": "is"}]}}],
          "usage": "n/a"}, Generation("Paris", None, None)),
    ],
)
def test_chat_answers_give_content_refusal_or_nothing_and_the_tokens_counted(completion_server, answer, generation):
    completion_server.enqueue(200, answer)
    assert make_client(completion_server, api="chat").generate("Capital of France?") == generation


# --------------------------------------------------------------------------- single vs list


def test_list_of_prompts_gives_texts_in_prompt_order(completion_server):
    client = make_client(completion_server)
    assert client.generate_text(prompt=[]) == []
    assert completion_server.requests == []  # an empty list sends nothing
    prompts = ["first", "second", "third"]
    assert client.generate_text(prompt=prompts) == [f"completion of: {p}" for p in prompts]
    assert [r.json["prompt"] for r in completion_server.requests] == prompts


@pytest.mark.parametrize("prompt", [None, 42, {"p": 1}, ["ok", 3]])
def test_non_text_prompts_are_rejected_before_sending(completion_server, prompt):
    with pytest.raises(TypeError):
        make_client(completion_server).generate_text(prompt=prompt)
    assert completion_server.requests == []


def test_failure_in_a_list_stops_at_the_failing_prompt(completion_server):
    completion_server.enqueue_completion("one")
    completion_server.enqueue(500, {"error": {"message": "model crashed"}})
    with pytest.raises(ApiRequestFailure, match="model crashed"):
        make_client(completion_server).generate_text(prompt=["a", "b", "c"])
    assert len(completion_server.requests) == 2


# --------------------------------------------------------------------------- failures


@pytest.mark.parametrize("status", [503, 504])
def test_gateway_timeouts_read_as_503_with_the_actual_status(completion_server, status):
    completion_server.enqueue(status, {"error": {"message": "upstream request timeout"}})
    with pytest.raises(GatewayTimeoutError) as info:
        make_client(completion_server).generate_text("x")
    text = str(info.value)
    assert text.startswith("503 Service Unavailable")
    assert f"HTTP {status}" in text
    assert "upstream request timeout" in text
    assert info.value.status_code == status


@pytest.mark.parametrize(
    "status, body, message",
    [
        (500, {"error": {"message": "internal model failure", "type": "server_error"}}, "internal model failure"),
        (400, {"error": "prompt too long"}, "prompt too long"),
        (401, {"detail": "invalid api key"}, "invalid api key"),
        (422, {"errors": [{"message": "max_tokens out of range"}]}, "max_tokens out of range"),
        (502, "bad gateway from proxy", "bad gateway from proxy"),
    ],
)
def test_other_error_statuses_carry_status_and_service_message(completion_server, status, body, message):
    completion_server.enqueue(status, body)
    with pytest.raises(ApiRequestFailure) as info:
        make_client(completion_server).generate_text("x")
    assert not isinstance(info.value, GatewayTimeoutError)
    text = str(info.value)
    assert str(status) in text and message in text
    assert "503" not in text  # must not be mistaken for a gateway time-out
    assert (info.value.status_code, info.value.error_message) == (status, message)


@pytest.mark.parametrize("api", ["completions", "chat"])
@pytest.mark.parametrize(
    "body, quoted",
    [
        ("<html>" + "x" * 300, "'<html>xxxx"), ({"choices": []}, '"choices": []'), ({"choices": [{"index": 0}]}, "index"),
        ({"result": "no choices"}, "no choices"), ([1, 2], "[1, 2]"),
    ],
)
def test_success_status_without_an_answer_quotes_its_start(completion_server, api, body, quoted):
    completion_server.enqueue(200, body)
    with pytest.raises(MalformedResponseError) as info:
        make_client(completion_server, api=api).generate_text("x")
    text = str(info.value)
    assert text.startswith("Inference service answered HTTP 200") and quoted in text
    assert len(text) < 300  # the start of a long answer, not all of it


def test_refused_and_dropped_connections_raise_client_errors(completion_server):
    # Nothing listens on the port: construction sends nothing, so it still succeeds.
    client = ModelInference(**{**GOOD, "credentials": {"apikey": "k", "url": f"http://127.0.0.1:{unused_port()}"}})
    with pytest.raises(ServiceConnectionError, match="Could not reach the inference service") as info:
        client.generate_text("x")
    assert isinstance(info.value, QrmClientError) and not isinstance(info.value, ConnectionDropped)
    completion_server.enqueue_drop()
    with pytest.raises(ConnectionDropped, match="dropped the connection before answering"):
        make_client(completion_server).generate_text("x")


# --------------------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "changes, error",
    [
        *(({"project_id": project}, CannotSetProjectOrSpace) for project in [None, "", "   "]),
        *(({"model_id": model_id}, ValueError) for model_id in [None, "", 7]),
        *(({"credentials": credentials}, InvalidCredentialsError) for credentials in [
            None, "apikey=k", {"url": "http://127.0.0.1:1"}, {"apikey": "k"},
            {"apikey": None, "url": "http://127.0.0.1:1"}, {"apikey": "", "url": "http://127.0.0.1:1"},
            {"apikey": "k", "url": "ftp://127.0.0.1"}, {"apikey": "k", "url": "127.0.0.1:8080"},
            {"apikey": "k", "url": "http://h", "api": "grpc"}, {"apikey": "k", "url": "http://h", "system_prompt": 5},
        ]),
        *(({"params": params}, ValueError) for params in [
            {GenParams.DECODING_METHOD: "beam"}, {GenParams.MAX_NEW_TOKENS: "100"}, {GenParams.MAX_NEW_TOKENS: True},
            {GenParams.MIN_NEW_TOKENS: -1}, {GenParams.MAX_NEW_TOKENS: 5, GenParams.MIN_NEW_TOKENS: 6},
            {GenParams.DECODING_METHOD: "sample", GenParams.TOP_P: 1.5},
            {GenParams.DECODING_METHOD: "sample", GenParams.TEMPERATURE: -0.1},
            {GenParams.STOP_SEQUENCES: [1, 2]}, {GenParams.RANDOM_SEED: 1.5}, ["not", "a", "dict"],
        ]),
    ],
)
def test_bad_settings_are_rejected_at_construction(changes, error):
    with pytest.raises(error):
        ModelInference(**{**GOOD, **changes})


@pytest.mark.parametrize(
    "changes, error, named",
    [
        ({"credentials": {"apikey": "k", "url": "http://proxyuser:SECRET@127.0.0.1:1"}}, InvalidCredentialsError,
         "Credential 'url' carries a user name or password"),
        ({"credentials": {"apikey": "k", "url": "proxyuser:SECRET@127.0.0.1:1"}}, InvalidCredentialsError,
         "Credential 'url' must be an http(s) URL"),
        ({"credentials": {"apikey": "k", "url": "http://127.0.0.1:SECRET"}}, InvalidCredentialsError,
         "Credential 'url' is not a valid URL"),
        ({"credentials": {"apikey": "k", "url": "http://127.0.0.1/SECRET x"}}, InvalidCredentialsError,
         "Credential 'url' contains a space, a line break"),
        ({"credentials": {"apikey": "sk-SECRET\nX", "url": "http://h"}}, InvalidCredentialsError,
         "Credential 'apikey' (the API key) contains a line break"),
        ({"credentials": {"apikey": "sk-SECRET\u20ac", "url": "http://h"}}, InvalidCredentialsError,
         "Credential 'apikey' (the API key) contains a character other than printable ASCII"),
        ({"project_id": "proj-SECRET-\u00e9"}, CannotSetProjectOrSpace,
         "The project id contains a character other than printable ASCII"),
    ],
)
def test_secrets_are_refused_without_being_quoted(changes, error, named):
    with pytest.raises(error) as raised:
        ModelInference(**{**GOOD, **changes})
    message = str(raised.value)
    assert message.startswith(named) and "SECRET" not in message
    assert ("local setting, not a fault of the endpoint" in message) == ("contains a" in named and "url" not in named)
