"""The chain under faults, with real processes: after each, every sale of
every station is in PostgreSQL exactly once with the station's own figures,
and the station's outbox is empty. The broker's outage is a full minute, many
times the station's keepalive (5 s) and its reconnect backoff's ceiling (5 s),
so the link gives up and retries over and over while the forecourt sells on;
the other outages are seconds, which already outlast both."""

import signal
import time

import pytest

from fleet_rig import (GRADED_CHANNELS, Collector, Proxy, Seller, Station,
                       assert_same_shift, settled, wait_for)


def test_broker_stopped_during_sales_and_restarted(folder, broker, postgres, watcher):
    Collector(folder, broker, postgres)
    stations = [Station(folder, broker, name) for name in ("s1", "s2")]
    sellers = [Seller(s) for s in stations]
    time.sleep(1)
    broker.stop()
    down_at = [s.rounds for s in sellers]
    time.sleep(60)  # the forecourts keep selling with the broker away
    for seller, before in zip(sellers, down_at):
        assert seller.rounds > before, "a forecourt stopped selling without its broker"
    assert all(len(s.outbox()) > 0 for s in stations)
    broker.start()
    time.sleep(2)
    for seller in sellers:
        seller.stop()
    for station in stations:
        settled(station, postgres)


def test_collector_killed_mid_stream(folder, broker, postgres, watcher):
    collector = Collector(folder, broker, postgres)
    station = Station(folder, broker, "s1")
    seller = Seller(station)
    for _ in range(3):
        time.sleep(1)
        collector.kill(signal.SIGKILL)
        time.sleep(0.5)
        collector.start()
    time.sleep(1)
    seller.stop()
    settled(station, postgres)


def lose_what_the_broker_let_go(station, collector, postgres):
    """With PostgreSQL stopped: once the broker has the station's messages,
    the collector holding them is killed, then both come back and the sales
    settle; what else was lost must come back through the resend."""
    wait_for("the outbox handed to the broker", lambda: station.outbox() == [])
    time.sleep(0.5)
    collector.kill(signal.SIGKILL)
    postgres.start()
    collector.start()
    settled(station, postgres)


def test_collector_killed_holding_sales_the_broker_has_let_go(folder, broker, postgres,
                                                               watcher):
    """With PostgreSQL away the collector holds the sales it was handed (and
    the broker acknowledged to it); killed then, only the station's report of
    its empty outbox and the resend command bring them back."""
    collector = Collector(folder, broker, postgres)
    station = Station(folder, broker, "s1")
    station.sell_round()
    settled(station, postgres)
    postgres.stop()
    for _ in range(3):
        station.sell_round()
    lose_what_the_broker_let_go(station, collector, postgres)
    assert "sale(s) missing from" in collector.text()
    assert "asked for 9 sale(s) again; 9 queued" in station.text()
    assert watcher.on("/s1/commands/resend")


def test_collector_killed_holding_a_shift_and_price_changes_the_broker_has_let_go(
        folder, broker, postgres, watcher):
    """The same loss for a closed shift and price changes, beside sales: the
    station's status names the shifts and changes the broker acknowledged,
    and one resend command brings back all three kinds, each kept once."""
    collector = Collector(folder, broker, postgres)
    station = Station(folder, broker, "s1", channels=GRADED_CHANNELS)
    station.sell_round()
    settled(station, postgres)
    postgres.stop()
    station.sell_round()
    report = station.close_shift()
    status, body = station.call("PUT", "/api/v1/grades/2/prices", {"prices": [49.9, 50.5]})
    assert status == 200, body
    lose_what_the_broker_let_go(station, collector, postgres)
    wait_for("the shift at rest", lambda: postgres.psql(
        "SELECT count(*) FROM shifts WHERE station = 's1'") == [["1"]])
    assert_same_shift(station, postgres, report)
    logged = sorted(c["id"] for c in station.call("GET", "/api/v1/price-changes")[1][
        "price_changes"])
    assert len(logged) == 4
    wait_for("the price changes at rest", lambda: [int(r[0]) for r in postgres.psql(
        "SELECT change_id FROM price_changes WHERE station = 's1' ORDER BY change_id")] == logged)
    text = collector.text()
    assert "1 shift(s) missing from" in text and "4 price change(s) missing from" in text, text
    assert "asked for 3 sale(s), 1 shift(s), 4 price change(s) again; 8 queued" in station.text()
    asked = watcher.on("/s1/commands/resend")
    assert [(a.get("shift_ids"), a.get("change_ids")) for a in asked] == [([report["id"]], logged)]
    assert len([m for m in watcher.on("/s1/shifts") if m["shift_id"] == report["id"]]) == 2
    wait_for("the status naming them acknowledged", lambda: [
        (m.get("shifts_acknowledged_through"), m.get("changes_acknowledged_through"))
        for m in watcher.on("/s1/status")][-1] == (report["id"], logged[-1]))


def test_postgres_restarted_during_sales(folder, broker, postgres, watcher):
    collector = Collector(folder, broker, postgres)
    station = Station(folder, broker, "s1")
    seller = Seller(station)
    time.sleep(1)
    postgres.restart()
    time.sleep(1)
    postgres.stop()
    time.sleep(2)
    postgres.start()
    time.sleep(1)
    seller.stop()
    settled(station, postgres)
    assert collector.process.poll() is None, collector.text()


def test_a_station_offline_for_many_sales_then_back(folder, broker, postgres, watcher):
    Collector(folder, broker, postgres)
    proxy = Proxy(broker.port)
    station = Station(folder, broker, "s1", url=proxy.url())
    other = Station(folder, broker, "s2")
    station.sell_round()
    settled(station, postgres)
    proxy.set("blackhole")  # a partition: the station learns of it from its keepalive
    offline = []
    for _ in range(20):
        offline += station.sell_round()
    other.sell_round()
    settled(other, postgres)  # the rest of the chain goes on meanwhile
    assert len(station.outbox()) >= 55
    # The backlog in the order its sales ended (three pumps at once end in
    # any order, whatever the order of their ids).
    backlog = [sale for _, _, sale in sorted(station.outbox()) if sale is not None]
    wait_for("the offline status (last will)", lambda: postgres.psql(
        "SELECT state FROM stations WHERE station = 's1'") == [["offline"]], timeout=20)
    proxy.set("down")
    time.sleep(1)
    proxy.set("open")
    settled(station, postgres)
    # The backlog came in the order it was queued, each sale once.
    arrived = [int(r[0]) for r in postgres.psql(
        "SELECT sale_id FROM sales WHERE station = 's1' ORDER BY received_at")]
    assert [sale for sale in arrived if sale in set(backlog)] == backlog
    wait_for("online again", lambda: postgres.psql(
        "SELECT state FROM stations WHERE station = 's1'") == [["online"]])
    proxy.close()


@pytest.mark.parametrize("mode", ["blackhole", "oneway"])
def test_a_station_killed_between_storing_a_sale_and_the_acknowledgement(
        folder, broker, postgres, watcher, mode):
    """blackhole: the sales never left; oneway: the broker has them (and the
    head office too) but the acknowledgements never came back: sent again
    after the restart, stored once."""
    Collector(folder, broker, postgres)
    proxy = Proxy(broker.port)
    station = Station(folder, broker, "s1", url=proxy.url())
    station.sell_round()
    settled(station, postgres)
    proxy.set(mode)
    sales = station.sell_round() + station.sell_round()
    time.sleep(0.5)
    assert sorted(sale for _, _, sale in station.outbox()) == sales
    station.kill(signal.SIGKILL)
    proxy.set("down")
    proxy.set("open")
    station.start()
    settled(station, postgres)
    proxy.close()


@pytest.mark.parametrize("mode", ["blackhole", "oneway"])
def test_a_station_killed_between_closing_a_shift_and_the_acknowledgement(
        folder, broker, postgres, watcher, mode):
    """The shift's message was stored with its report: after the restart it
    is sent (again, for oneway) and kept once; the shift it opened stays
    the open one."""
    Collector(folder, broker, postgres)
    proxy = Proxy(broker.port)
    station = Station(folder, broker, "s1", url=proxy.url())
    station.sell_round()
    settled(station, postgres)
    proxy.set(mode)
    station.sell(1, 1)
    report = station.close_shift()
    time.sleep(0.5)
    assert [topic for _, topic, _ in station.outbox()][-1] == "vm30/v1/s1/shifts"
    if mode == "oneway":
        wait_for("the shift at the head office before the kill", lambda: postgres.psql(
            "SELECT count(*) FROM shifts")[0][0] == "1")
    station.kill(signal.SIGKILL)
    proxy.set("down")
    proxy.set("open")
    station.start()
    settled(station, postgres)
    assert_same_shift(station, postgres, report)
    told = len([m for m in watcher.on("/s1/shifts") if m["shift_id"] == report["id"]])
    assert told >= 2 if mode == "oneway" else told == 1, told  # the collector had it twice
    shifts = station.call("GET", "/api/v1/shifts")[1]["shifts"]
    assert [s["closed_at"] for s in shifts[:2]] == [None, report["closed_at"]]
    proxy.close()


def test_a_sale_open_when_the_station_dies_holds_the_acknowledgement_then_is_told(
        folder, broker, postgres, watcher):
    """A sale authorised earlier than one recorded after it: while it is open
    the station's acknowledged sales stop short of it (the head office asks
    for nothing); the next run ends it with nothing delivered (the embedded
    dispensers die with the service) and it reaches the head office once,
    cancelled."""
    collector = Collector(folder, broker, postgres)
    station = Station(folder, broker, "s1")
    station.sell_round()
    settled(station, postgres)
    status, body = station.call("POST", "/api/v1/pumps/2/1/authorize", {"volume": 1})
    assert status == 200, body
    open_sale = body["sale_id"]
    status, body = station.call("POST", "/api/v1/pumps/2/1/stop")  # held before any fuel
    assert status == 200, body
    later = station.sell(1, 1)
    assert later > open_sale
    wait_for("the later sale acknowledged", lambda: station.outbox() == [] and (
        watcher.on("/s1/status")[-1].get("last_sale_id") == later))
    assert watcher.on("/s1/status")[-1]["acknowledged_through"] == open_sale - 1
    time.sleep(3)  # past the collector's check
    station.kill(signal.SIGKILL)
    station.start()
    settled(station, postgres)
    assert postgres.psql(f"SELECT state, volume = 0 FROM sales WHERE station = 's1' AND "
                         f"sale_id = {open_sale}") == [["cancelled", "t"]]
    wait_for("every sale acknowledged", lambda: watcher.on("/s1/status")[-1].get(
        "acknowledged_through") == later)
    assert "missing" not in collector.text()
