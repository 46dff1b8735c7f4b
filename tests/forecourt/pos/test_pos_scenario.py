"""A point of sale with two tills on the embedded simulated forecourt, through
the real service process: sale ids from the authorisation on, a till's lock
that another till cannot pay through, a prepaid sale's refund, an
authorisation retried with its Idempotency-Key across kill -9, a grade price
reaching every pump (pending on the busy ones) and a shift closed with its
totals reconciled against the dispensers' counters."""
import ctypes
import http.client
import json
import os
import re
import signal
import subprocess
import tempfile
import time

import pytest

SERVICE = os.environ["VM30_FORECOURT"]
START_TIMEOUT_S = 30
PUMPS = [(c, d) for c in (1, 2) for d in (1, 2, 3, 4)]


def die_with_parent():
    """The kernel kills the service when pytest dies, so none outlives it."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Service:
    """vm30-forecourt on its embedded forecourt, in a data folder of its own
    that survives restarts."""

    def __init__(self, folder):
        self.folder = folder
        self.port = 0
        self.process = None
        self.start()

    def start(self):
        out = os.path.join(self.folder, "stdout")
        with open(out, "wb") as printed, open(os.path.join(self.folder, "log"), "ab") as log:
            self.process = subprocess.Popen(
                [SERVICE, "--data-dir", self.folder, "--port", str(self.port), "--print-url"],
                stdin=subprocess.DEVNULL, stdout=printed, stderr=log,
                preexec_fn=die_with_parent)
        deadline = time.time() + START_TIMEOUT_S
        while True:
            assert self.process.poll() is None, self.log()
            assert time.time() < deadline, "the service printed no address"
            with open(out) as printed:
                match = re.search(r"http://[^:]+:(\d+)/#token=(\S+)", printed.read())
            if match:
                break
            time.sleep(0.05)
        self.port = int(match.group(1))
        self.token = match.group(2)
        self.wait_for(lambda: all(p["online"] for p in self.get("/api/v1/pumps")["pumps"]),
                      "every pump online")

    def log(self):
        with open(os.path.join(self.folder, "log"), errors="replace") as log:
            return log.read()

    def call(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        all_headers = {"Authorization": "Bearer " + self.token, **(headers or {})}
        data = None
        if body is not None:
            data = body if isinstance(body, str) else json.dumps(body)
            all_headers["Content-Type"] = "application/json"
        connection.request(method, path, body=data, headers=all_headers)
        response = connection.getresponse()
        text = response.read()
        connection.close()
        return response.status, json.loads(text) if text else None

    def get(self, path):
        status, body = self.call("GET", path)
        assert status == 200, (path, body)
        return body

    def wait_for(self, condition, what, timeout=60):
        deadline = time.time() + timeout
        while not condition():
            assert time.time() < deadline, f"timed out waiting for {what}\n{self.log()}"
            time.sleep(0.05)

    def sale(self, sale_id):
        return self.get(f"/api/v1/sales/{sale_id}")

    def wait_sale(self, sale_id, states):
        self.wait_for(lambda: self.sale(sale_id)["state"] in states,
                      f"sale {sale_id} to become {states}")
        return self.sale(sale_id)

    def idle(self, channel, dispenser):
        self.wait_for(lambda: self.get(f"/api/v1/pumps/{channel}/{dispenser}")["state"]
                      in ("idle", "finished"), f"pump {channel}/{dispenser} idle")

    def authorize(self, channel, dispenser, body, headers=None):
        self.idle(channel, dispenser)
        status, answer = self.call("POST", f"/api/v1/pumps/{channel}/{dispenser}/authorize",
                                   body, headers)
        assert status == 200, answer
        assert isinstance(answer["sale_id"], int)
        return answer

    def kill(self):
        self.process.kill()
        self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.kill()


@pytest.fixture
def service():
    with tempfile.TemporaryDirectory(prefix="vm30-pos-") as folder:
        s = Service(folder)
        try:
            yield s
        finally:
            s.stop()


def test_two_tills_share_a_postpay_sale_and_a_prepay_gets_its_refund(service):
    # Postpay: the sale exists, with its id, before any fuel flows.
    answer = service.authorize(1, 1, {"volume": 1})
    sale_id = answer["sale_id"]
    assert service.sale(sale_id)["state"] in ("authorised", "fuelling", "payable")
    sale = service.wait_sale(sale_id, ("payable",))
    assert sale["volume"] == pytest.approx(1.0)
    assert sale["grade_id"] == 1 and sale["grade_name"] == "A-95"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", sale["ended_at"])
    # The older list shows the same record under the same id.
    listed = service.get("/api/v1/transactions?limit=5")["transactions"]
    assert [t["id"] for t in listed if t["id"] == sale_id] == [sale_id]

    status, locked = service.call("POST", f"/api/v1/sales/{sale_id}/lock", {"pos": "till-1"})
    assert status == 200 and locked["lock"]["pos"] == "till-1"
    for action, body in (("lock", {"pos": "till-2"}),
                         ("pay", {"pos": "till-2", "payment_ref": "card-2"}),
                         ("unlock", {"pos": "till-2"})):
        status, refused = service.call("POST", f"/api/v1/sales/{sale_id}/{action}", body)
        assert status == 409, (action, refused)
        assert "till-1" in refused["error"]["message"]
    status, refused = service.call("POST", f"/api/v1/transactions/{sale_id}/clear")
    assert status == 409
    status, refused = service.call("POST", f"/api/v1/sales/{sale_id}/pay",
                                   {"pos": "till-1", "payment_ref": "r", "tip": 1})
    assert status == 400 and refused["error"]["field"] == "tip"
    status, paid = service.call("POST", f"/api/v1/sales/{sale_id}/pay",
                                {"pos": "till-1", "payment_ref": "card-7781"})
    assert status == 200, paid
    assert (paid["state"], paid["paid_by"], paid["payment_ref"], paid["lock"]) == \
        ("paid", "till-1", "card-7781", None)
    status, _ = service.call("POST", f"/api/v1/sales/{sale_id}/pay", {"pos": "till-1"})
    assert status == 409

    # Prepay: 100.00 taken first, less delivered once the customer stops.
    answer = service.authorize(1, 2, {"amount": 100, "prepaid": True})
    prepaid_id = answer["sale_id"]
    service.wait_for(lambda: service.get("/api/v1/pumps/1/2")["amount"] > 10, "some fuel")
    assert service.call("POST", "/api/v1/pumps/1/2/stop")[0] == 200
    service.wait_for(lambda: service.get("/api/v1/pumps/1/2")["state"] == "suspended",
                     "the delivery suspended")
    assert service.call("POST", "/api/v1/pumps/1/2/stop")[0] == 200
    sale = service.wait_sale(prepaid_id, ("payable",))
    assert sale["prepaid"] is True
    assert 0 < sale["amount"] < 100
    assert sale["refund_due"] == pytest.approx(100 - sale["amount"], abs=0.001)
    # A prepay that delivers it all is owed nothing back.
    full = service.authorize(1, 3, {"amount": 10, "prepaid": True})["sale_id"]
    assert service.wait_sale(full, ("payable",))["refund_due"] == 0


def test_an_authorisation_retried_with_its_key_acts_once_across_kill_and_restart(service):
    key = {"Idempotency-Key": "till-1-order-4711"}
    first = service.authorize(2, 1, {"volume": 1}, key)
    service.wait_sale(first["sale_id"], ("payable",))
    before = service.get("/api/v1/sales?channel=2&dispenser=1")["sales"]
    service.kill()
    service.start()
    status, again = service.call("POST", "/api/v1/pumps/2/1/authorize", {"volume": 1}, key)
    assert status == 200
    assert again == first  # the first answer, as it was
    time.sleep(1.0)  # a second start would have made a sale and moved the pump by now
    assert service.get("/api/v1/sales?channel=2&dispenser=1")["sales"] == before
    assert service.get("/api/v1/pumps/2/1")["state"] in ("idle", "finished")
    # The same key with another body is a client's mistake.
    status, refused = service.call("POST", "/api/v1/pumps/2/1/authorize", {"volume": 2}, key)
    assert status == 422, refused
    # A sale open when the service was killed is ended by the next run, not
    # left open. (The embedded dispensers are killed with the service, so
    # the new run finds this one idle with nothing delivered; the records of
    # dispensers that outlive the service are checked by the crash tests.)
    open_sale = service.authorize(2, 2, {"volume": 3})["sale_id"]
    service.wait_for(lambda: service.get("/api/v1/pumps/2/2")["state"] == "fuelling",
                     "fuelling")
    service.kill()
    service.start()
    sale = service.wait_sale(open_sale, ("payable", "cancelled"))
    assert sale["ended_at"] is not None
    assert service.get("/api/v1/pumps/2/2")["sale_id"] is None


def test_a_grade_price_reaches_every_pump_and_waits_on_the_busy_ones(service):
    grades = service.get("/api/v1/grades")["grades"]
    assert [g["id"] for g in grades] == [1, 2]
    busy = [(1, 4), (2, 4)]
    sales = [service.authorize(c, d, {})["sale_id"] for c, d in busy]
    for c, d in busy:
        service.wait_for(lambda: service.get(f"/api/v1/pumps/{c}/{d}")["state"] == "fuelling",
                         "fuelling")
    status, answer = service.call("PUT", "/api/v1/grades/1/prices", {"prices": [55.5, 56.2]})
    assert status == 200, answer
    took = {(p["channel"], p["dispenser"]) for p in answer["applied"]}
    pending = {(p["channel"], p["dispenser"]) for p in answer["pending"]}
    assert pending == set(busy)
    assert took == set(PUMPS) - set(busy)
    for c, d in took:
        nozzle = service.get(f"/api/v1/pumps/{c}/{d}")["nozzles"][0]
        assert nozzle["prices"] == [55.5, 56.2]
    for c, d in busy:
        pump = service.get(f"/api/v1/pumps/{c}/{d}")
        assert pump["nozzles"][0]["prices"] == [52.3, 53.1]
        assert pump["pending"] is not None
    for (c, d), sale_id in zip(busy, sales):
        service.call("POST", f"/api/v1/pumps/{c}/{d}/stop")
        service.wait_for(lambda: service.get(f"/api/v1/pumps/{c}/{d}")["state"] == "suspended",
                         "suspended")
        service.call("POST", f"/api/v1/pumps/{c}/{d}/stop")
        sale = service.wait_sale(sale_id, ("payable",))
        assert sale["unit_price"] == 52.3  # the price the delivery started at
        service.wait_for(lambda: service.get(f"/api/v1/pumps/{c}/{d}")["pending"] is None,
                         "the pending price sent")
        assert service.get(f"/api/v1/pumps/{c}/{d}")["nozzles"][0]["prices"] == [55.5, 56.2]
    assert service.get("/api/v1/grades")["grades"][0]["prices"] == [55.5, 56.2]
    changes = service.get("/api/v1/price-changes?grade=1")["price_changes"]
    assert len([c for c in changes if c["state"] == "pending"]) == 2 * 2  # two levels
    assert len([c for c in changes if c["state"] == "applied"]) == 6 * 2


def test_a_shift_closes_with_its_sales_reconciled_against_the_counters(service):
    status, opened = service.call("POST", "/api/v1/shifts/close")  # the run's first shift
    assert status == 200, opened
    sales = []
    for i in range(20):
        c, d = PUMPS[i % len(PUMPS)]
        sales.append(service.authorize(c, d, {"volume": 1 + i % 3})["sale_id"])
    for sale_id in sales:
        service.wait_sale(sale_id, ("payable",))
    status, report = service.call("POST", "/api/v1/shifts/close")
    assert status == 200, report
    assert report["sales"] == 20
    assert report["volume"] == pytest.approx(sum(1 + i % 3 for i in range(20)))
    assert sum(p["sales"] for p in report["pumps"]) == 20
    assert sum(g["sales"] for g in report["grades"]) == 20
    for pump in report["pumps"]:
        assert pump["reconciliation"]["volume"] == pytest.approx(0, abs=1e-6), pump
        assert pump["reconciliation"]["amount"] == pytest.approx(0, abs=0.005), pump
        assert pump["reconciliation"]["balanced"] is True
    # The next shift is open; the closed one's report is kept as answered.
    shifts = service.get("/api/v1/shifts")["shifts"]
    assert shifts[0]["closed_at"] is None and shifts[0]["id"] > report["id"]
    assert shifts[1] == report
    assert service.get(f"/api/v1/shifts/{report['id']}") == report
