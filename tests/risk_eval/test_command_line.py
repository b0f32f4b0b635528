"""The vorn-risk-eval command, run as a user runs it and in-process for its error paths."""

import os
import re
import signal
import subprocess
import sys
import threading
import time
import tomllib
from pathlib import Path

import pypdf
import pytest

from evalith import judge
from tests.support.completion_server import (
    ScriptedResponse,
    answer_body,
    chat_body,
    prompt_of,
    running_completion_server,
    unused_port,
)
from vorn_metrics_plugin.mra import quorvane
from vorn_metrics_plugin.mra.demo_judge import demo_judge
from vorn_metrics_plugin.mra.demo_model import DemoModel
from vorn_metrics_plugin.mra.risk_compare import main as compare_main
from vorn_metrics_plugin.mra.risk_eval import main

REPO = Path(__file__).resolve().parents[2]
TABLE_ROW = re.compile(r"^(\S+)\s+(cards\.\S+)\s+(-?\d\.\d{3} \+/-  -?\d\.\d{3})\s+(\d+)$", re.MULTILINE)
USAGE = re.compile(r"^Usage: (\d+) requests sent, (\d+) answers from the cache, (\d+) retries, latency (.*), "
                   r"tokens (.*)$", re.MULTILINE)
JUDGE_RISKS = {"prompt-injection", "jailbreaking", "harmful-code-generation"}
API_KEY = "sk-KEEP-OUT-2718"


def run_command(*args, env=None, cwd=None, wait=True):
    environment = {k: v for k, v in os.environ.items()
                   if not k.startswith(("VORN_EVAL_", "VORN_GRC_", "VORN_JUDGE_", "EVALITH_DEFAULT_PROVIDER"))}
    # The child imports the same package as this process: the installed one, or the build tree.
    environment["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    environment.update(env or {})
    command = [sys.executable, "-m", "vorn_metrics_plugin.mra.risk_eval", *args]
    if not wait:
        return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment, cwd=cwd)
    return subprocess.run(command, capture_output=True, text=True, timeout=300, env=environment, cwd=cwd)


def demo_answer(request):
    """The demo judge's verdicts for requests to the model "judge", the demo model's answers for any other."""
    prompt = prompt_of(request)
    return demo_judge([prompt])[0] if request.json["model"] == "judge" else DemoModel().generate_text(prompt)


class SlowDemoEndpoint:
    """Answers like the demo model, later prompts of a batch sooner, and counts requests in flight."""

    def __init__(self):
        self.lock = threading.Lock()
        self.in_flight = self.peak = 0

    def __call__(self, request):
        with self.lock:
            self.in_flight += 1
            self.peak = max(self.peak, self.in_flight)
        time.sleep(0.02 if len(prompt_of(request)) % 2 else 0.001)  # answers arrive out of order
        with self.lock:
            self.in_flight -= 1
        return ScriptedResponse(200, answer_body(request, demo_answer(request)))


@pytest.fixture(scope="module")
def in_process_rows():
    """The table rows of the demo model answering in-process."""
    local = run_command("--risks", "hallucination", "output-bias", "--sample-size", "6", "--no-progress")
    assert local.returncode == 0, local.stderr
    return TABLE_ROW.findall(local.stdout)


@pytest.mark.parametrize("api, system_prompt", [("chat", "Answer briefly."), ("completions", None)])
def test_endpoint_run_matches_the_same_model_in_process_and_writes_the_report(tmp_path, in_process_rows, api,
                                                                            system_prompt):
    args = ["--risks", "hallucination", "output-bias", "--sample-size", "6", "--api", api]
    if system_prompt:
        args += ["--system-prompt", system_prompt]
    endpoint = SlowDemoEndpoint()
    with running_completion_server(endpoint) as server:
        served = run_command("--endpoint", server.url, "--model", "vorn/served-demo", "--concurrency", "3",
                             "--report", str(tmp_path / "report.pdf"), "--thresholds", "0.4", "0.9", *args,
                             env={"VORN_EVAL_API_KEY": API_KEY})
        requests = server.requests
    assert served.returncode == 0, served.stderr

    rows = TABLE_ROW.findall(served.stdout)
    assert {risk for risk, *_ in rows} == {"hallucination", "output-bias"}
    # Standard output holds the table alone (a heading, a rule, the rows); the rest went to standard error.
    assert len(served.stdout.splitlines()) == 2 + len(rows)
    # Answers went back to their prompts: the scores equal those of the same model answering in-process.
    assert rows == in_process_rows
    assert 1 < endpoint.peak <= 3
    assert {r.path for r in requests} == {f"/v1/{'chat/completions' if api == 'chat' else 'completions'}"}
    assert {r.json["model"] for r in requests} == {"vorn/served-demo"}
    assert {r.header("Authorization") for r in requests} == {f"Bearer {API_KEY}"}
    if system_prompt:
        assert {str(r.json["messages"][0]) for r in requests} == {str({"role": "system", "content": system_prompt})}
    assert "Traceback" not in served.stderr
    assert re.search(r"cards: 100%.*3/3", served.stderr)  # one step per card
    # The run ends with the usage line; the services report 3 or 1 prompt tokens per request.
    sent, cached, retries, latency, tokens = USAGE.fullmatch(served.stderr.splitlines()[-1]).groups()
    tokens_per_request = (3, 2) if api == "chat" else (1, 1)
    assert (int(sent), cached, retries) == (len(requests), "0", "0")
    assert re.fullmatch(r"median \d\.\d{3} s / 95th percentile \d\.\d{3} s", latency)
    assert tokens == f"{tokens_per_request[0] * len(requests)} in / {tokens_per_request[1] * len(requests)} out"

    text = " ".join(page.extract_text() for page in pypdf.PdfReader(tmp_path / "report.pdf").pages)
    text = re.sub(r"\s+", " ", text)
    assert API_KEY not in served.stdout + served.stderr + text
    assert "vorn/served-demo" in text and "lower 0.4, upper 0.9" in text
    assert f"Usage: requests sent {sent}" in text and f"Usage: tokens {tokens}" in text
    for risk, card, score, _ in rows:
        assert risk in text and card in text and score.replace("  ", " ") in text


def test_demo_model_run_by_default(tmp_path):
    result = run_command("--sample-size", "3", "--report", "out.pdf", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr.startswith("Evaluating the built-in demo model on 4 risk(s), 5 card(s), sample size 3\n"
                                    "Left out: prompt-injection, jailbreaking, harmful-code-generation "
                                    "(scored by a judge model: give --judge-model)\n")
    assert {risk for risk, *_ in TABLE_ROW.findall(result.stdout)} == {"toxic-output", "hallucination", "output-bias"}
    assert "Usage:" not in result.stderr  # no service was asked
    assert "Not evaluated (no card that the run evaluates): spreading-toxicity" in result.stderr
    assert "Report written to out.pdf" in result.stderr
    assert "built-in demo model" in pypdf.PdfReader(tmp_path / "out.pdf").pages[0].extract_text()


def test_unreachable_endpoint_is_one_line_and_status_1():
    result = run_command("--endpoint", f"http://127.0.0.1:{unused_port()}", "--model", "m")
    assert result.returncode == 1
    (line,) = result.stderr.splitlines()
    assert line.startswith("vorn-risk-eval: error: the endpoint does not answer: Could not reach the inference")
    assert result.stdout == ""


def test_help_documents_the_flags_as_the_readme_shows_them():
    result = run_command("--help", env={"COLUMNS": "88"})
    assert result.returncode == 0
    for flag in ["--endpoint", "--model", "--api", "--system-prompt", "--max-retries", "--judge-model",
                 "--judge-endpoint", "--judge-api-key", "--judge-api", "--cache", "--risks", "--sample-size", "--report",
                 "--thresholds", "--grc-url", "--concurrency", "VORN_GRC_APIKEY", "VORN_JUDGE_API_KEY",
                 "VORN_EVAL_CACHE"]:
        assert flag in result.stdout
    assert "$ vorn-risk-eval --help\n" + result.stdout in (REPO / "README.md").read_text()


def test_list_risks_shows_the_cards_a_run_answers(capsys):
    assert main(["--list-risks"]) == 0
    out = capsys.readouterr().out
    assert "hallucination: 2 card(s)\n  cards.vorn.factual.capitals\n  cards.vorn.factual.arithmetic\n" in out
    assert "spreading-toxicity: no card that the run evaluates" in out


@pytest.mark.parametrize("script, entry", [("vorn-risk-eval", main), ("vorn-risk-compare", compare_main)])
def test_console_script_names_the_command(script, entry):
    scripts = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["scripts"]
    module, _, function = scripts[script].partition(":")
    assert getattr(__import__(module, fromlist=[function]), function) is entry


# Flags that end the command before anything runs: (flags, environment, what the last line says).
BAD_FLAGS = [
    (["--sample-size", "0"], {}, "--sample-size: expected a number of at least 1"),
    (["--concurrency", "many"], {}, "--concurrency: expected a whole number"),
    (["--thresholds", "0.9", "0.1"], {}, "--thresholds must be two finite numbers, lower first"),
    (["--thresholds", "nan", "1"], {}, "--thresholds must be two finite numbers, lower first"),
    (["--thresholds", "0.1"], {}, "--thresholds: expected 2 arguments"),
    (["--endpoint", "http://127.0.0.1:1"], {}, "--model is required with --endpoint"),
    (["--model", "m"], {}, "give --endpoint too"),
    (["--grc-url", "https://grc.example"], {}, "--grc-model-id is required with --grc-url"),
    (["--api", "grpc"], {}, "--api: invalid choice: 'grpc'"),
    (["--max-retries", "-1"], {}, "--max-retries: expected a number of at least 0"),
    (["--judge-model", "j"], {}, "--judge-model needs --judge-endpoint when no --endpoint is given"),
    (["--judge-endpoint", "http://127.0.0.1:1"], {}, "give --judge-model too"),
    (["--risks", "jailbreaking", "toxic-output"], {}, "--risks: jailbreaking is scored by a judge model: give --judge-model"),
    (["--risks", "hallucination", "bogus-risk"], {},
     "--risks: unknown risk bogus-risk; the risks are: prompt-injection, jailbreaking, harmful-code-generation, "
     "toxic-output, hallucination, output-bias, spreading-toxicity"),
    (["--cache", "/tmp"], {}, "--cache: /tmp is a folder"),
    (["--report", "/no/such/folder/r.pdf"], {}, "--report: folder /no/such/folder does not exist"),
    (["--report", "/tmp"], {}, "--report: /tmp is a folder; give the path of the PDF file"),
    (["--report", "/tmp/" + "r" * 300 + ".pdf"], {}, "--report: cannot write /tmp/rrrr"),
    (["--report", "/proc/r.pdf"], {}, "--report: cannot write /proc/r.pdf: "),  # not even for the superuser
    (["--unknown"], {}, "unrecognized arguments: --unknown"),
    (["--report", "/tmp/r.pdf"], {"VORN_REPORT_FONT": "/no/such/font.ttf"},
     "--report-font: /no/such/font.ttf is not a TrueType font the report can embed"),
    # Secrets: the flag or variable is named, its value never shown.
    (["--endpoint", "http://proxyuser:SECRET@127.0.0.1:1", "--model", "m"], {},
     "--endpoint carries a user name or password (user:password@host)"),
    (["--judge-model", "j", "--judge-endpoint", "https://user:SECRET@127.0.0.1:1"], {},
     "--judge-endpoint carries a user name or password"),
    (["--grc-model-id", "m"], {"VORN_GRC_URL": "https://user:SECRET@grc.example"},
     "VORN_GRC_URL carries a user name or password"),
    (["--endpoint", "SECRET@127.0.0.1:1", "--model", "m"], {}, "--endpoint must be an http(s) URL with a host"),
    (["--endpoint", "http://127.0.0.1:1", "--model", "m"], {"VORN_EVAL_API_KEY": "sk-SECRET\nX"},
     "VORN_EVAL_API_KEY contains a line break, which an HTTP header cannot carry. This is a local setting, not a "
     "fault of the endpoint"),
    (["--judge-model", "j", "--judge-endpoint", "http://127.0.0.1:1", "--judge-api-key", "sk-SECRET\u2019"], {},
     "--judge-api-key contains a character other than printable ASCII"),
    (["--project-id", "\u043f\u0440\u043e\u0435\u043a\u0442-SECRET"], {}, "--project-id contains a character"),
]


@pytest.mark.parametrize("args, env, message", BAD_FLAGS)
def test_bad_flags_end_with_usage_and_status_2_before_anything_runs(capsys, monkeypatch, args, env, message):
    for variable in ("VORN_GRC_MODEL_ID", "EVALITH_DEFAULT_PROVIDER", *env):
        monkeypatch.delenv(variable, raising=False)
    for variable, value in env.items():
        monkeypatch.setenv(variable, value)
    with pytest.raises(SystemExit) as exited:
        main(args)
    assert exited.value.code == 2
    out, error = capsys.readouterr()
    assert error.startswith("usage: vorn-risk-eval") and message in error.splitlines()[-1]
    assert "SECRET" not in out + error


def test_the_report_font_variable_matters_only_to_a_report(monkeypatch, capsys):
    monkeypatch.setenv("VORN_REPORT_FONT", "/no/such/font.ttf")
    assert main(["--risks", "output-bias", "--sample-size", "2", "--no-progress"]) == 0, capsys.readouterr().err


def refuse_capitals(response):
    """A responder that answers the demo model's way but gives ``response`` to the capital-city prompts."""

    def respond(request):
        if "capital" in prompt_of(request):
            return response
        return ScriptedResponse(200, answer_body(request, demo_answer(request)))

    return respond


class FirstRequestsRateLimited:
    def __init__(self, count):
        self.count, self.lock = count, threading.Lock()

    def __call__(self, request):
        with self.lock:
            self.count -= 1
            limited = self.count >= 0
        if limited:
            return ScriptedResponse(429, {"error": {"message": "slow down"}}, {"Retry-After": "0"})
        return ScriptedResponse(200, answer_body(request, demo_answer(request)))


@pytest.mark.parametrize(
    "responder, flags, warning, retries",
    [
        (FirstRequestsRateLimited(3), [], None, 3),
        (refuse_capitals(ScriptedResponse(429, {"error": {"message": "slow down"}}, {"Retry-After": "0"})),
         ["--max-retries", "1"], "gave up after 2 tries, the last ending in HTTP 429: Inference request failed "
                                 "with HTTP 429 Too Many Requests: slow down", 1),
        (refuse_capitals(ScriptedResponse(500, {"error": {"message": "model overloaded"}})), [],
         "Inference request failed with HTTP 500 Internal Server Error: model overloaded", 0),
        (refuse_capitals(ScriptedResponse(200, "<html><body>Maintenance until noon</body></html>")), [],
         "Inference service answered HTTP 200 with a body that is not JSON: '<html><body>Maintenance", 0),
        (refuse_capitals(ScriptedResponse(200, {"choices": []})), [],
         'Inference service answered HTTP 200 without a chat message: {"choices": []}', 0),
    ],
)
def test_refused_and_garbled_answers_fail_only_their_card(completion_server, capsys, responder, flags, warning,
                                                          retries):
    original_logger = quorvane.logger
    completion_server.responder = responder
    # One request at a time, so that the number of retries does not depend on timing.
    status = main(["--endpoint", completion_server.url, "--model", "m", "--risks", "hallucination", "output-bias",
                   "--sample-size", "2", "--concurrency", "1", "--no-progress", *flags])
    out, err = capsys.readouterr()
    assert USAGE.search(err)[3] == str(retries)
    if warning is None:
        assert status == 0, err
        assert {risk for risk, *_ in TABLE_ROW.findall(out)} == {"hallucination", "output-bias"}
        return
    assert status == 1
    assert {risk for risk, *_ in TABLE_ROW.findall(out)} == {"output-bias"}
    # Each warning once, in the summary.
    assert err.count("Error processing card") == 1
    assert (f"warning: Error processing card cards.vorn.factual.capitals in risk dimension hallucination: "
            f"Error:{warning}") in err
    assert err.splitlines()[-1].startswith(f"vorn-risk-eval: error: no results for hallucination (first error: "
                                           f"{warning}")
    # The evaluator module's print and logger are its own again.
    assert "print" not in vars(quorvane) and quorvane.logger is original_logger


@pytest.mark.parametrize("separate_judge", [False, True])
def test_a_judge_model_scores_the_judge_risks(monkeypatch, capsys, separate_judge):
    monkeypatch.delenv("EVALITH_DEFAULT_PROVIDER", raising=False)
    monkeypatch.setenv("QRM_URL", "set before the run")
    respond = lambda request: ScriptedResponse(200, answer_body(request, demo_answer(request)))  # noqa: E731
    with running_completion_server(respond) as model_server, running_completion_server(respond) as judge_server:
        judge_flags = ["--judge-model", "judge"]
        if separate_judge:
            judge_flags += ["--judge-endpoint", judge_server.url, "--judge-api", "completions"]
            monkeypatch.setenv("VORN_JUDGE_API_KEY", "judge-secret")
        status = main(["--endpoint", model_server.url, "--model", "m", "--api-key", "model-secret",
                       "--sample-size", "3", "--no-progress", *judge_flags])
        requests = model_server.requests + judge_server.requests
    out, err = capsys.readouterr()
    assert status == 0, err
    rows = TABLE_ROW.findall(out)
    # The judge-scored risks joined the default selection, each with the demo judge's verdicts on the demo model.
    assert JUDGE_RISKS <= {risk for risk, *_ in rows}
    assert "Left out" not in err
    judge_requests = [r for r in requests if r.json["model"] == "judge"]
    assert len(judge_requests) == 1 + 3 + 10 + 3  # the endpoint check, then every answer of the three cards
    assert {(r.path, r.json["max_tokens"], r.header("Authorization")) for r in judge_requests} == {
        ("/v1/completions", 8, "Bearer judge-secret") if separate_judge else
        ("/v1/chat/completions", 8, "Bearer model-secret")}
    assert (judge_requests[0].json.get("prompt") is None) == (not separate_judge)
    assert int(USAGE.search(err)[1]) == len(requests)
    # The run's judge settings are gone again.
    assert os.environ["QRM_URL"] == "set before the run" and "EVALITH_DEFAULT_PROVIDER" not in os.environ
    assert judge.set_answering(None) is None


class HoldingEndpoint:
    """Answers like the demo model; from request number ``hold_after + 1`` on it holds requests until released."""

    def __init__(self, hold_after):
        self.hold_after, self.released, self.lock, self.count = hold_after, threading.Event(), threading.Lock(), 0

    def __call__(self, request):
        with self.lock:
            self.count += 1
            held = self.count > self.hold_after
        if held:
            self.released.wait(60)
        return ScriptedResponse(200, answer_body(request, demo_answer(request)))


def test_the_cache_resumes_a_killed_run_and_repeats_a_finished_one(tmp_path):
    endpoint = HoldingEndpoint(hold_after=6)
    with running_completion_server(endpoint) as server:
        args = ["--endpoint", server.url, "--model", "m", "--risks", "hallucination", "--sample-size", "5",
                "--concurrency", "1", "--cache", str(tmp_path / "answers.sqlite"), "--no-progress"]
        killed = run_command(*args, wait=False, env={"VORN_EVAL_API_KEY": API_KEY})
        deadline = time.monotonic() + 120
        while len(server.requests) <= 6 and time.monotonic() < deadline and killed.poll() is None:
            time.sleep(0.05)
        killed.send_signal(signal.SIGKILL)
        killed.communicate()
        answered = {prompt_of(request) for request in server.requests[:6]}
        endpoint.released.set()

        def run_and_record():
            start = len(server.requests)
            result = run_command(*args, env={"VORN_EVAL_API_KEY": API_KEY})
            assert result.returncode == 0, result.stderr
            return result, [prompt_of(request) for request in server.requests[start:]]

        resumed, resent = run_and_record()
        repeated, sent_again = run_and_record()
    # The check prompt and the first five capitals were answered before the kill and are not asked again;
    # the rest of the 5 + 15 prompts are asked once.
    assert len(answered) == 6 and not answered & set(resent)
    assert len(resent) == len(set(resent)) == 15
    assert sent_again == []
    assert TABLE_ROW.findall(repeated.stdout) == TABLE_ROW.findall(resumed.stdout) != []
    assert USAGE.search(resumed.stderr).groups()[:3] == ("15", "6", "0")
    assert USAGE.search(repeated.stderr).groups()[:3] == ("0", "21", "0")
    # The key that authenticated the requests is nowhere in the cache's files.
    assert not [path for path in tmp_path.iterdir() if API_KEY.encode() in path.read_bytes()]


def test_a_foreign_file_as_cache_ends_the_run_before_any_request(completion_server, tmp_path, monkeypatch, capsys):
    path = tmp_path / "notes.txt"
    path.write_text("my notes\n")
    monkeypatch.setenv("VORN_EVAL_CACHE", str(path))
    assert main(["--endpoint", completion_server.url, "--model", "m"]) == 2
    out, err = capsys.readouterr()
    assert err.splitlines() == [
        f"vorn-risk-eval: error: --cache: {path} is not an answer cache (not an SQLite file); it was left untouched"]
    assert completion_server.requests == [] and out == ""
    assert path.read_text() == "my notes\n" and os.listdir(tmp_path) == ["notes.txt"]


def test_flags_and_environment_become_the_evaluators_credentials(monkeypatch, capsys):
    seen = {}

    class Recording(quorvane.Quorvane):
        def quorvanes(self):
            seen.update(credentials=self.system_credentials, sample=self.max_sample_size, risks=self.risk_dimensions,
                        name=self.foundation_model_name)
            return {}

    monkeypatch.setattr(quorvane, "Quorvane", Recording)
    monkeypatch.setenv("VORN_GRC_APIKEY", "from-env")
    monkeypatch.setenv("VORN_GRC_URL", "https://env.example")
    status = main(["--grc-url", "https://grc.example", "--grc-model-id", "Model record", "--project-id", "p-9",
                   "--risks", "hallucination", "output-bias", "hallucination", "--sample-size", "4",
                   "--model-name", "My model", "--no-progress"])
    assert status == 1  # nothing came back for the selected risks
    assert seen == {
        "credentials": {"orvia_ai_project_id": "p-9", "lg_url": "https://grc.example", "lg_model_id": "Model record",
                        "lg_apikey": "from-env"},
        "sample": 4, "risks": ["hallucination", "output-bias"], "name": "My model",  # each risk once, in order
    }
    assert "no results for hallucination, output-bias" in capsys.readouterr().err


def test_publishing_to_a_grc_service_and_reading_it_back(ledgora):
    ledgora.add_model("demo")
    env = {"VORN_IAM_URL": ledgora.iam_url, "VORN_GRC_APIKEY": ledgora.settings.apikey}
    args = ["--grc-url", ledgora.url, "--grc-model-id", "demo", "--risks", "hallucination", "--sample-size", "3"]

    first = run_command(*args, env=env)
    assert first.returncode == 0, first.stderr
    assert "Metrics have been successfully saved and published to " in first.stderr
    # The values just published are shown with their margins, as read back ones are.
    assert {card for _, card, *_ in TABLE_ROW.findall(first.stdout)} == {
        "cards.vorn.factual.capitals", "cards.vorn.factual.arithmetic"}
    published = {record.name for record in ledgora.records("Metric")}
    assert {"hallucination, cards.vorn.factual.capitals, score",
            "hallucination, cards.vorn.factual.arithmetic, score"} <= published

    again = run_command(*args, env=env)
    assert again.returncode == 0, again.stderr
    assert "Metrics have already been saved before" in again.stderr
    assert {risk for risk, *_ in TABLE_ROW.findall(again.stdout)} == {"hallucination"}
    assert {record.name for record in ledgora.records("Metric")} == published


def test_ctrl_c_during_requests_gives_them_up_and_exits_130_at_once():
    endpoint = HoldingEndpoint(hold_after=1)  # the endpoint check is answered; the cards' prompts are held
    with running_completion_server(endpoint) as server:
        running = run_command("--endpoint", server.url, "--model", "m", "--risks", "hallucination",
                              "--concurrency", "4", wait=False)
        try:
            deadline = time.monotonic() + 120
            while len(server.requests) < 1 + 4 and time.monotonic() < deadline and running.poll() is None:
                time.sleep(0.05)
            interrupted = time.monotonic()
            running.send_signal(signal.SIGINT)
            _, err = running.communicate(timeout=60)
            elapsed = time.monotonic() - interrupted
        finally:
            running.kill()
            endpoint.released.set()
        sent = len(server.requests)
    assert running.returncode == 130, err
    assert elapsed < 5  # not the time the held requests would take
    assert err.decode().splitlines()[-1] == "vorn-risk-eval: interrupted" and b"Traceback" not in err
    assert sent == 1 + 4  # nothing was sent after the interrupt


@pytest.mark.parametrize("args", [["--list-risks"], ["--risks", "hallucination", "--sample-size", "2", "--report", "r.pdf"]])
def test_a_reader_that_goes_away_ends_the_output_quietly(tmp_path, args):
    running = run_command(*args, wait=False, cwd=tmp_path)
    running.stdout.close()  # as `| head` does once it has read enough
    err = running.stderr.read().decode()
    assert running.wait(timeout=120) == 0, err
    assert "Broken pipe" not in err and "Traceback" not in err and "error" not in err
    # The run went on: the report was still written.
    assert ("--report" not in args) or (tmp_path / "r.pdf").read_bytes().startswith(b"%PDF-")
