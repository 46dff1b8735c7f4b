"""/metrics scraped as a monitoring system does, read with prometheus_client's
text parser: the figures move with a delivery, the endpoint asks for the
token, and the listener of its own serves the figures and nothing else."""
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from service import Service, free_port

AUTHORIZE = "/api/v1/pumps/*/*/authorize"


def samples(text):
    """{(sample name, ((label, value), ...)): value}, every family's samples."""
    found = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            found[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return found


def scrape(service, token=None, port=None):
    status, headers, body = service.call("GET", "/metrics", token=token, port=port)
    assert status == 200, body
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
    return samples(body.decode())


def value(figures, name, **labels):
    return figures[(name, tuple(sorted(labels.items())))]


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    folder = tmp_path_factory.mktemp("metrics")
    metrics_port = free_port()
    # Channel 2's device does not exist: its polls fail as "line not open".
    s = Service(folder, devices=("simulated", str(folder / "no-such-device")),
                metrics=f'[metrics]\nlisten = "127.0.0.1:{metrics_port}"\n'
                        'token_file = "metrics.token"\n')
    s.metrics_port = metrics_port
    s.metrics_token = (folder / "metrics.token").read_text().strip()
    s.wait_pumps(lambda pumps: all(p["online"] for p in pumps if p["channel"] == 1))
    yield s
    s.stop()


def test_the_figures_move_with_a_delivery(service):
    before = scrape(service)
    status, pump = service.json("POST", "/api/v1/pumps/1/2/authorize", {"volume": 3})
    assert status == 200, pump
    known = set(service.transactions())
    deadline = time.monotonic() + 20
    while not (new := set(service.transactions()) - known):
        assert time.monotonic() < deadline, "no sale recorded"
        time.sleep(0.05)
    sale = service.transactions()[new.pop()]
    assert sale["nozzle"] == 1 and sale["volume"] > 0
    after = scrape(service)

    def grew(name, **labels):
        # A series by route and status exists once it has been answered.
        key = (name, tuple(sorted(labels.items())))
        return after[key] - before.get(key, 0)

    assert grew("vm30_sales_total", grade="A-95") == 1
    assert grew("vm30_sales_volume_litres_total", grade="A-95") == pytest.approx(sale["volume"])
    assert grew("vm30_sales_money_total", grade="A-95") == pytest.approx(sale["amount"])
    assert grew("vm30_sales_total", grade="A-92") == 0
    assert grew("vm30_polls_total", channel="1") > 0
    assert grew("vm30_line_round_trip_seconds_count", channel="1") > 0
    assert value(after, "vm30_line_round_trip_seconds_bucket", channel="1", le="+Inf") == \
        value(after, "vm30_line_round_trip_seconds_count", channel="1")
    # By the route's pattern, never the path asked for.
    assert grew("vm30_http_requests_total", method="POST", route=AUTHORIZE, status="200") == 1
    assert grew("vm30_http_request_duration_seconds_count", route=AUTHORIZE) == 1
    assert not any(name == "vm30_http_requests_total" and "/1/2/" in dict(labels)["route"]
                   for name, labels in after)


def test_strange_paths_and_methods_grow_no_series(service):
    def series(figures):
        return {labels for name, labels in figures if name == "vm30_http_requests_total"}

    service.call("GET", "/warm/up")
    service.call("BREW", "/warm/up")
    before = series(scrape(service))
    for n in range(20):
        service.call("GET", f"/no/such/{n}")
        service.call(f"BREW{n}", f"/api/v1/pumps/1/{n}")
    added = series(scrape(service)) - before
    # At most the first scrape's own series; the rest fell into "unmatched".
    assert all(dict(labels)["route"] == "/metrics" for labels in added), added
    labels = {dict(l)["method"] for l in series(scrape(service))
              if dict(l)["route"] == "unmatched"}
    assert labels == {"GET", "other"}, labels


def test_pumps_by_state_and_failed_polls_by_kind(service):
    figures = scrape(service)
    states = {dict(labels)["state"]: v for (name, labels), v in figures.items()
              if name == "vm30_pumps"}
    assert sum(states.values()) == 4
    assert states["offline"] == 2, states  # channel 2
    assert value(figures, "vm30_poll_failures_total", channel="2", kind="line_not_open") > 0
    assert value(figures, "vm30_poll_failures_total", channel="1", kind="line_not_open") == 0
    assert value(figures, "vm30_event_stream_subscribers") == 0


def test_metrics_ask_for_the_token(service):
    cases = [
        ("service port, no token", service.port, ""),
        ("service port, the metrics token", service.port, service.metrics_token),
        ("metrics port, no token", service.metrics_port, ""),
        ("metrics port, the service token", service.metrics_port, service.token),
    ]
    for name, port, token in cases:
        status, headers, _ = service.call("GET", "/metrics", token=token, port=port)
        assert status == 401, name
        assert headers["WWW-Authenticate"] == "Bearer", name
    assert scrape(service, token=service.metrics_token, port=service.metrics_port)


def test_the_metrics_listener_serves_nothing_else(service):
    for path in ("/api/v1/pumps", "/", "/healthz"):
        status, _, _ = service.call("GET", path, token=service.metrics_token,
                                    port=service.metrics_port)
        assert status == 404, path
    before = scrape(service)
    scrape(service, token=service.metrics_token, port=service.metrics_port)
    after = scrape(service)
    key = ("vm30_http_requests_total",
           (("method", "GET"), ("route", "/metrics"), ("status", "200")))
    assert after[key] - before[key] == 2  # this listener's scrape and the service port's


def test_a_metrics_listener_without_a_token_file_asks_for_none(tmp_path):
    port = free_port()
    s = Service(tmp_path, metrics=f'[metrics]\nlisten = "127.0.0.1:{port}"\n')
    try:
        assert value(scrape(s, token="", port=port), "vm30_event_stream_subscribers") == 0
        assert s.call("GET", "/metrics", token="")[0] == 401, "the service port still asks"
    finally:
        s.stop()
