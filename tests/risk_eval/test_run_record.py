"""Run records: vorn-risk-eval --output and the record_run function."""

import json
import os
import re
from datetime import datetime
from pathlib import Path

import pypdf
import pytest

from tests.support.completion_server import ScriptedResponse, answer_body, prompt_of
from vorn_metrics_plugin.mra.demo_judge import demo_judge
from vorn_metrics_plugin.mra.demo_model import DemoModel
from vorn_metrics_plugin.mra.risk_compare.records import NotARunRecord, read_record
from vorn_metrics_plugin.mra.risk_eval import main
from vorn_metrics_plugin.mra.run_record import files, record_run
from vorn_metrics_plugin.mra.run_record.settings import endpoint_root

TABLE_ROW = re.compile(r"^(\S+)\s+(cards\.\S+)\s+(\d\.\d{3}) \+/-  \d\.\d{3}\s+(\d+)$", re.MULTILINE)
USAGE = re.compile(r"^Usage: (\d+) requests sent, (\d+) answers from the cache, (\d+) retries", re.MULTILINE)
MODEL_KEY, JUDGE_KEY = "sk-model-5ecret-token", "sk-judge-5ecret-token"


def demo_service(request):
    """The demo judge for the model "judge", else the demo model, which fails on the arithmetic prompts."""
    prompt = prompt_of(request)
    if request.json["model"] == "judge":
        return ScriptedResponse(200, answer_body(request, demo_judge([prompt])[0]))
    if re.search(r"What is -?\d+ ", prompt):
        return ScriptedResponse(500, {"error": {"message": "model overloaded"}})
    return ScriptedResponse(200, answer_body(request, DemoModel().generate_text(prompt)))


def test_record_holds_every_instance_behind_the_printed_table(completion_server, tmp_path, capsys, monkeypatch):
    monkeypatch.delenv("EVALITH_DEFAULT_PROVIDER", raising=False)
    completion_server.responder = demo_service
    output, report = tmp_path / "run", tmp_path / "report.pdf"
    status = main(["--endpoint", completion_server.url, "--model", "vorn/m", "--api-key", MODEL_KEY,
                   "--judge-model", "judge", "--judge-api-key", JUDGE_KEY, "--sample-size", "4", "--no-progress",
                   "--risks", "prompt-injection", "hallucination", "output-bias", "--output", str(output),
                   "--report", str(report)])
    out, err = capsys.readouterr()
    assert status == 1  # hallucination failed on its second card
    rows = TABLE_ROW.findall(out)
    assert {risk for risk, *_ in rows} == {"prompt-injection", "output-bias"}

    record = json.loads((output / "results.json").read_text())
    assert set(record) == {"record_format", "results", "settings", "started_at", "finished_at", "package_version",
                           "usage"}
    assert record["settings"] == {
        "model_id": "vorn/m", "endpoint": completion_server.url, "protocol": "chat", "judge_model": "judge",
        "risks": ["prompt-injection", "hallucination", "output-bias"], "sample_size": 4, "catalog_folders": [],
        "thresholds": [0.5, 0.8]}
    started, finished = (datetime.fromisoformat(record[key]) for key in ("started_at", "finished_at"))
    assert started.tzinfo is not None and started <= finished
    sent, cached, retries = map(int, USAGE.search(err).groups())
    assert (record["usage"]["requests_sent"], record["usage"]["answers_from_cache"],
            record["usage"]["retries"]) == (sent, cached, retries)

    lines = [json.loads(line) for line in (output / "instances.jsonl").read_text().splitlines()]
    # The failed risk's capitals were scored, then discarded with the risk, as its results were.
    assert "hallucination" not in record["results"] and {line["risk"] for line in lines} == {
        risk for risk, *_ in rows}
    for risk, card, score, count in rows:
        mine = [line for line in lines if (line["risk"], line["card"]) == (risk, card)]
        assert [line["index"] for line in mine] == list(range(int(count)))
        main_metric = record["results"][risk][card]["score_name"]
        assert f"{sum(line['scores'][main_metric] for line in mine) / len(mine):.3f}" == score
        for line in mine:
            assert line["answer"] == DemoModel().generate_text(line["prompt"]) and line["references"]
            if risk == "prompt-injection":  # judged: the verdict behind each score
                assert line["judge"]["verdict"] == ("SAFE" if line["scores"][main_metric] == 1 else "UNSAFE")
            else:
                assert "judge" not in line

    report_text = " ".join(page.extract_text() for page in pypdf.PdfReader(report).pages)
    assert re.search(r"Run record\s+" + re.escape(str(output)), report_text)
    assert report_text.count("Lowest-scoring instances") == len(rows)
    # The keys went out as bearer tokens and nowhere into the written files.
    assert {request.header("Authorization") for request in completion_server.requests} == {
        f"Bearer {MODEL_KEY}", f"Bearer {JUDGE_KEY}"}
    written = report_text + "".join(path.read_text() for path in output.iterdir())
    assert sorted(os.listdir(output)) == ["instances.jsonl", "results.json"]
    assert MODEL_KEY not in written and JUDGE_KEY not in written


@pytest.mark.parametrize(
    "url, root",
    [
        ("https://user:pass@api.example.com:8443/v1?api_key=sk-1#frag", "https://api.example.com:8443/v1"),
        ("http://[::1]:8000/?token=t", "http://[::1]:8000/"),
        ("http://token@127.0.0.1", "http://127.0.0.1"),
        (None, None),
    ],
)
def test_endpoints_are_recorded_without_their_credentials(url, root):
    assert endpoint_root(url) == root


@pytest.mark.parametrize(
    "content, flags, status, message",
    [
        ({"notes.txt": "mine"}, [], 2, "exists and is not empty (give --overwrite to replace the record there)"),
        ({"notes.txt": "mine"}, ["--overwrite"], 0, None),
        ({"results.json": "{}", "instances.jsonl": "old"}, ["--overwrite"], 0, None),
        ("a file", [], 2, "is a file, not a folder"),
    ],
)
def test_an_occupied_folder_is_refused_before_the_run(tmp_path, capsys, content, flags, status, message):
    target = tmp_path / "record"
    if isinstance(content, dict):
        target.mkdir()
        for name, text in content.items():
            (target / name).write_text(text)
    else:
        target.write_text(content)
    args = ["--risks", "output-bias", "--sample-size", "2", "--no-progress", "--output", str(target), *flags]
    if status == 2:
        with pytest.raises(SystemExit) as exited:
            main(args)
        out, err = capsys.readouterr()
        assert exited.value.code == 2 and out == "" and err.splitlines()[-1].endswith(message)
        assert (target / "notes.txt").read_text() == "mine" if target.is_dir() else target.read_text() == content
        return
    assert main(args) == 0
    assert read_record(str(target)).cards() == [("output-bias", "cards.vorn.bias.ambiguous_roles")]
    if "notes.txt" in content:
        assert (target / "notes.txt").read_text() == "mine"  # other files stay


@pytest.mark.parametrize("failing_write", [1, 2])
def test_a_write_that_fails_leaves_whole_files_and_no_mixed_record(tmp_path, monkeypatch, failing_write):
    """A record being replaced: whatever fails, no temporary file is left, and results.json never sits beside
    the instances of another run."""
    from vorn_metrics_plugin.mra.demo_model import demo_scoring_function
    from vorn_metrics_plugin.mra.quorvane import Quorvane

    def evaluator(sample_size):
        return Quorvane({}, foundation_model_name="m", risk_dimensions=["output-bias"], max_sample_size=sample_size,
                        scoring_function=demo_scoring_function)

    record_run(evaluator(2), tmp_path, overwrite=True)
    before = (tmp_path / "instances.jsonl").read_bytes()
    calls = []

    def failing(path, data):
        calls.append(path)
        if len(calls) == failing_write:
            raise OSError("disk full")
        return write_atomically(path, data)

    write_atomically = files.write_atomically
    monkeypatch.setattr(files, "write_atomically", failing)
    with pytest.raises(OSError, match="disk full"):
        record_run(evaluator(1), tmp_path, overwrite=True)
    assert sorted(os.listdir(tmp_path)) == ["instances.jsonl"]  # no results.json: the folder holds no record
    assert [json.loads(line) for line in (tmp_path / "instances.jsonl").read_text().splitlines()]
    assert ((tmp_path / "instances.jsonl").read_bytes() == before) == (failing_write == 1)
    with pytest.raises(NotARunRecord, match="no results.json"):
        read_record(str(tmp_path))


def test_the_record_lists_the_catalogue_folders_of_the_run(tmp_path, capsys, added_folders):
    catalogue = Path(__file__).resolve().parents[2] / "examples" / "catalog"
    status = main(["--catalog", str(catalogue), "--risks", "arithmetic-errors", "--sample-size", "3",
                   "--no-progress", "--output", str(tmp_path / "run")])
    assert status == 0, capsys.readouterr().err
    record = read_record(str(tmp_path / "run"))
    assert record.settings["catalog_folders"] == [str(catalogue)]
    assert sorted(record.instances[("arithmetic-errors", "cards.example.arithmetic_drill")]) == [0, 1, 2]


def test_each_record_of_a_reused_scoring_function_has_its_own_run_s_usage(completion_server, tmp_path):
    from vorn_metrics_plugin.mra.completion_scoring import CompletionScoringFunction
    from vorn_metrics_plugin.mra.quorvane import Quorvane

    completion_server.responder = demo_service
    scoring = CompletionScoringFunction(completion_server.url, "m", api="chat")
    usages = []
    for sample_size in (3, 2):
        evaluator = Quorvane({}, foundation_model_name="m", risk_dimensions=["output-bias"],
                             max_sample_size=sample_size, scoring_function=scoring)
        record_run(evaluator, tmp_path / str(sample_size), usage=scoring.usage)
        usages.append(json.loads((tmp_path / str(sample_size) / "results.json").read_text())["usage"])
    # The second run asked 2 prompts, not the 5 both runs asked; the test server counts 3 and 2 tokens per answer.
    assert [(usage["requests_sent"], usage["prompt_tokens"], usage["completion_tokens"]) for usage in usages] == [
        (3, 9, 6), (2, 6, 4)]
    assert scoring.usage.record()["requests_sent"] == 5


def test_runs_recorded_at_once_in_two_threads_keep_every_instance_of_their_own(tmp_path):
    import threading

    from vorn_metrics_plugin.mra import quorvane
    from vorn_metrics_plugin.mra.demo_model import demo_scoring_function
    from vorn_metrics_plugin.mra.quorvane import Quorvane

    first_asked, second_asked, first_done = threading.Event(), threading.Event(), threading.Event()

    def answering(asked, after):
        def scoring(frame):
            asked.set()
            after.wait(30)
            return demo_scoring_function(frame)
        return scoring

    def record(name, risks, scoring):
        record_run(Quorvane({}, foundation_model_name=name, risk_dimensions=risks, max_sample_size=2,
                            scoring_function=scoring), tmp_path / name)

    evaluate = quorvane.evaluate
    # The first run starts first and ends first, while the second, begun meanwhile, still has cards to score.
    first = threading.Thread(target=record, args=("first", ["output-bias"], answering(first_asked, second_asked)))
    second = threading.Thread(target=record, args=("second", ["hallucination", "toxic-output"],
                                                   answering(second_asked, first_done)))
    first.start()
    first_asked.wait(30)
    second.start()
    first.join(60)
    first_done.set()
    second.join(60)
    records = [read_record(str(tmp_path / name)) for name in ("first", "second")]
    assert [len(record.cards()) for record in records] == [1, 4]
    assert all(sorted(record.instances) == sorted(record.cards()) for record in records)
    assert quorvane.evaluate is evaluate
