"""The served OpenAPI description against the service's real responses.

The service runs as its own process on simulated lines; every operation of
the description is called, and every answer must have a status the
description lists and a body its schema accepts."""
import http.client
import json
import os
import sys
import tempfile
import time

import jsonschema
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "operations"))
from service import Service as ForecourtService  # noqa: E402

CONFIG = """
[service]
port = {port}
log_level = "warn"
[polling]
interval_ms = 5
[simulation]
time_factor = 30.0
pace = false
[[grade]]
id = 1
name = "A-95"
prices = [52.3, 53.1]
[[channel]]
number = 1
device = "simulated"
dispensers = [1, 2]
[[channel.nozzle]]
number = 1
grade = 1
"""


class Service(ForecourtService):
    """The service on CONFIG, its answers as (status, JSON body, Content-Type);
    the service's token unless `token` is false."""

    def __init__(self, folder):
        super().__init__(folder, config=CONFIG)

    def call(self, method, path, body=None, token=True, headers=None):
        status, answer_headers, data = super().call(method, path, body,
                                                    token=None if token else "",
                                                    headers=headers)
        return status, json.loads(data), answer_headers.get("Content-Type")


@pytest.fixture(scope="module")
def service():
    with tempfile.TemporaryDirectory() as folder:
        s = Service(folder)
        yield s
        s.stop()


@pytest.fixture(scope="module")
def document(service):
    status, doc, _ = service.call("GET", "/api/v1/openapi.json")
    assert status == 200
    jsonschema.validators.Draft202012Validator.check_schema(doc["components"]["schemas"]["Pump"])
    return doc


def check(document, template, method, status, body, called):
    """The status is one the description lists for the operation, and the body
    fits the schema given for it."""
    called.add((template, method))
    operation = document["paths"][template][method]
    assert str(status) in operation["responses"], f"{method} {template}: {status} not described"
    response = operation["responses"][str(status)]
    if "$ref" in response:
        response = document["components"]["responses"][response["$ref"].split("/")[-1]]
    schema = response["content"]["application/json"]["schema"]
    resolver = jsonschema.RefResolver.from_schema(document)
    jsonschema.validators.Draft202012Validator(schema, resolver=resolver).validate(body)


def wait_state(service, path, state):
    deadline = time.time() + 10
    while time.time() < deadline:
        if service.call("GET", path)[1]["state"] == state:
            return
        time.sleep(0.02)
    raise AssertionError(f"{path} never became {state}")


def test_every_operation_answers_as_described(service, document):
    called = set()
    pump = "/api/v1/pumps/{channel}/{dispenser}"
    wait_state(service, "/api/v1/pumps/1/1", "idle")
    cases = [
        ("/healthz", "get", "/healthz", None),
        ("/api/v1/openapi.json", "get", "/api/v1/openapi.json", None),
        ("/api/v1/pumps", "get", "/api/v1/pumps", None),
        (pump, "get", "/api/v1/pumps/1/1", None),
        (pump, "get", "/api/v1/pumps/9/1", None),
        (pump + "/prices", "put", "/api/v1/pumps/1/1/prices",
         {"nozzle": 1, "level": 1, "price": 54.0}),
        (pump + "/prices", "put", "/api/v1/pumps/1/1/prices",
         {"nozzle": 9, "level": 1, "price": 54.0}),
        (pump + "/price-level", "put", "/api/v1/pumps/1/1/price-level", {"level": 0}),
        (pump + "/totals", "get", "/api/v1/pumps/1/1/totals", None),
        (pump + "/stop", "post", "/api/v1/pumps/1/1/stop", None),
        (pump + "/authorize", "post", "/api/v1/pumps/1/1/authorize", {"volume": 2}),
        (pump + "/authorize", "post", "/api/v1/pumps/1/2/authorize", {"amount": "x"}),
        ("/api/v1/line-stats", "get", "/api/v1/line-stats", None),
        ("/api/v1/service-stats", "get", "/api/v1/service-stats", None),
        ("/api/v1/transactions", "get", "/api/v1/transactions?state=paid", None),
        ("/api/v1/transactions", "get", "/api/v1/transactions?limit=0", None),
    ]
    for template, method, path, body in cases:
        status, answer, _ = service.call(method.upper(), path, body)
        check(document, template, method, status, answer, called)
    status, answer, _ = service.call("GET", "/api/v1/pumps", token=False)
    check(document, "/api/v1/pumps", "get", status, answer, called)
    assert status == 401

    # The delivery authorised above, recorded and cleared.
    deadline = time.time() + 10
    while not service.call("GET", "/api/v1/transactions")[1]["transactions"]:
        assert time.time() < deadline, "no transaction recorded"
        time.sleep(0.02)
    status, listed, _ = service.call("GET", "/api/v1/transactions")
    check(document, "/api/v1/transactions", "get", status, listed, called)
    clear = "/api/v1/transactions/{id}/clear"
    first = listed["transactions"][0]["id"]
    for expected in (200, 409):
        status, answer, _ = service.call("POST", f"/api/v1/transactions/{first}/clear")
        assert status == expected
        check(document, clear, "post", status, answer, called)
    status, answer, _ = service.call("POST", "/api/v1/transactions/999/clear")
    check(document, clear, "post", status, answer, called)

    # The sale routes, on a sale of its own.
    status, answer, _ = service.call("POST", "/api/v1/pumps/1/1/authorize", {"volume": 1},
                                     headers={"Idempotency-Key": "openapi-1"})
    assert status == 200 and answer["sale_id"] >= 1
    sale = answer["sale_id"]
    status, again, _ = service.call("POST", "/api/v1/pumps/1/1/authorize", {"volume": 1},
                                    headers={"Idempotency-Key": "openapi-1"})
    assert (status, again) == (200, answer)
    status, answer, _ = service.call("POST", "/api/v1/pumps/1/1/authorize", {"volume": 2},
                                     headers={"Idempotency-Key": "openapi-1"})
    assert status == 422
    check(document, pump + "/authorize", "post", status, answer, called)
    deadline = time.time() + 10
    while service.call("GET", f"/api/v1/sales/{sale}")[1]["state"] != "payable":
        assert time.time() < deadline, "the sale never became payable"
        time.sleep(0.02)
    one = "/api/v1/sales/{id}"
    sale_cases = [
        ("/api/v1/sales", "get", "/api/v1/sales?limit=1", None, 200),
        ("/api/v1/sales", "get", "/api/v1/sales?state=void", None, 400),
        (one, "get", f"/api/v1/sales/{sale}", None, 200),
        (one, "get", "/api/v1/sales/99999", None, 404),
        (one + "/lock", "post", f"/api/v1/sales/{sale}/lock", {"pos": "till-1"}, 200),
        (one + "/lock", "post", f"/api/v1/sales/{sale}/lock", {"pos": "till-2"}, 409),
        (one + "/lock", "post", f"/api/v1/sales/{sale}/lock", {"till": "x"}, 400),
        (one + "/unlock", "post", f"/api/v1/sales/{sale}/unlock", {"pos": "till-1"}, 200),
        (one + "/unlock", "post", f"/api/v1/sales/{sale}/unlock", {"pos": "till-1"}, 409),
        (one + "/pay", "post", f"/api/v1/sales/{sale}/pay",
         {"pos": "till-1", "payment_ref": "card-1"}, 200),
        (one + "/pay", "post", "/api/v1/sales/99999/pay", {"pos": "till-1"}, 404),
        ("/api/v1/station", "get", "/api/v1/station", None, 200),
        ("/api/v1/grades", "get", "/api/v1/grades", None, 200),
        ("/api/v1/grades/{id}/prices", "put", "/api/v1/grades/1/prices", {"prices": [52.3, 53.1]},
         200),
        ("/api/v1/grades/{id}/prices", "put", "/api/v1/grades/9/prices", {"prices": [1.0]}, 404),
        ("/api/v1/grades/{id}/prices", "put", "/api/v1/grades/1/prices", {"prices": []}, 400),
        ("/api/v1/price-changes", "get", "/api/v1/price-changes?grade=1", None, 200),
        ("/api/v1/price-changes", "get", "/api/v1/price-changes?grade=x", None, 400),
        ("/api/v1/shifts/close", "post", "/api/v1/shifts/close", None, 200),
        ("/api/v1/shifts", "get", "/api/v1/shifts", None, 200),
        ("/api/v1/shifts/{id}", "get", "/api/v1/shifts/1", None, 200),
        ("/api/v1/shifts/{id}", "get", "/api/v1/shifts/99999", None, 404),
    ]
    for template, method, path, body, expected in sale_cases:
        status, answer, _ = service.call(method.upper(), path, body)
        assert status == expected, (path, answer)
        check(document, template, method, status, answer, called)
    # Price changes on a pump that is delivering wait for it to be idle.
    status, _, _ = service.call("POST", "/api/v1/pumps/1/2/authorize", {})
    assert status == 200
    for path, body in (("/prices", {"nozzle": 1, "level": 0, "price": 55.0}),
                       ("/price-level", {"level": 1})):
        status, answer, _ = service.call("PUT", "/api/v1/pumps/1/2" + path, body)
        assert status == 202, answer
        assert answer["pending"] is not None
        check(document, pump + path, "put", status, answer, called)

    # The emergency stop holds until released.
    status, answer, _ = service.call("POST", "/api/v1/emergency-stop")
    check(document, "/api/v1/emergency-stop", "post", status, answer, called)
    status, answer, _ = service.call("GET", "/api/v1/emergency-stop")
    assert answer == {"latched": True}
    check(document, "/api/v1/emergency-stop", "get", status, answer, called)
    status, answer, _ = service.call("POST", "/api/v1/pumps/1/1/authorize", {})
    assert status == 423
    check(document, pump + "/authorize", "post", status, answer, called)
    release = "/api/v1/emergency-stop/release"
    for expected in (200, 409):
        status, answer, _ = service.call("POST", release)
        assert status == expected
        check(document, release, "post", status, answer, called)

    status, answer, _ = service.call("GET", "/api/v1/events",
                                     headers={"Last-Event-ID": "abc"})
    check(document, "/api/v1/events", "get", status, answer, called)
    called.add(("/api/v1/events", "get"))  # the stream itself: below
    described = {(p, m) for p, item in document["paths"].items() for m in item
                 if m in ("get", "post", "put")}
    assert described == called, f"not exercised: {described - called}"


def test_the_event_stream_carries_described_payloads(service, document):
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=20)
    connection.request("GET", "/api/v1/events",
                       headers={"Authorization": "Bearer " + service.token,
                                "Last-Event-ID": "0"})
    response = connection.getresponse()
    assert response.status == 200
    assert response.getheader("Content-Type").startswith("text/event-stream")
    # Last-Event-ID 0 replays every transaction from the database.
    text = ""
    deadline = time.time() + 10
    while "event: transaction" not in text:
        assert time.time() < deadline, "no transaction replayed"
        text += response.fp.readline().decode()
    text += response.fp.readline().decode() + response.fp.readline().decode()
    connection.close()
    schemas = document["components"]["schemas"]
    resolver = jsonschema.RefResolver.from_schema(document)
    for block in text.split("\n\n"):
        lines = dict(line.split(": ", 1) for line in block.splitlines() if ": " in line and not line.startswith(":"))
        if lines.get("event") == "snapshot":
            jsonschema.validators.Draft202012Validator(
                schemas["Snapshot"], resolver=resolver).validate(json.loads(lines["data"]))
        if lines.get("event") == "transaction":
            jsonschema.validators.Draft202012Validator(
                schemas["Transaction"], resolver=resolver).validate(json.loads(lines["data"]))
            assert int(lines["id"]) >= 1
