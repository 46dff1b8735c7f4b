"""A network partition between a station and its broker: the station runs in
a network namespace of its own, reaching the broker over a veth pair, and an
nftables table there drops every packet between the two, silently. After
it, every sale is in PostgreSQL exactly once with the station's own figures
and the station's outbox is empty."""

import os
import signal
import subprocess
import time

import pytest

from fleet_rig import (Broker, Collector, NetNamespace, Seller, Station, settled,
                       wait_for)

KEEPALIVE_S = 5  # the rig's station keepalive; the broker gives up after 1.5 times it


def unavailable(reason):
    """CI must run the partition, so there a machine without namespaces fails."""
    if os.environ.get("CI"):
        pytest.fail(f"the partition test cannot run: {reason}")
    pytest.skip(f"the partition test needs network namespaces: {reason}")


@pytest.fixture()
def net():
    reason = NetNamespace.missing()
    if reason:
        unavailable(reason)
    try:
        n = NetNamespace()
    except RuntimeError as error:  # e.g. no CAP_NET_ADMIN in a container
        unavailable(str(error))
    yield n
    n.remove()


@pytest.fixture()
def broker(folder, net):
    b = Broker(folder, ("s1",), also_on=net.broker_address)
    yield b
    b.stop()


@pytest.fixture()
def start_station(folder, broker, postgres, net):
    """The collector and station s1 in the namespace, one round sold and at
    rest at the head office."""
    def start(keepalive_s=KEEPALIVE_S):
        Collector(folder, broker, postgres)
        s = Station(folder, broker, "s1", netns=net, url=broker.url(address=net.broker_address),
                    keepalive_s=keepalive_s)
        s.sell_round()
        settled(s, postgres)
        wait_for("s1 online", lambda: state_at_head_office(postgres) == "online")
        return s
    return start


def state_at_head_office(postgres):
    rows = postgres.psql("SELECT state FROM stations WHERE station = 's1'")
    return rows[0][0] if rows else None


def last_status(watcher, since):
    """The station's last status message after message number `since`."""
    return next((m["state"] for m in reversed(watcher.on("/s1/status")[since:])), None)


def retries(station):
    """How often the station has told of losing its broker."""
    return station.text().count("; retrying, the outbox keeps")


def test_a_partition_outlasting_the_keepalive(net, postgres, watcher, start_station):
    """Both ends give up on the silent link: the broker publishes the
    station's last will, the station reconnects once the link is back and
    sends its backlog; sales go on throughout."""
    station = start_station()
    told = retries(station)
    seen = len(watcher.on("/s1/status"))
    net.partition()
    began = time.monotonic()
    seller = Seller(station)
    wait_for("the broker's last will at the head office",
             lambda: state_at_head_office(postgres) == "offline", timeout=4 * KEEPALIVE_S)
    assert last_status(watcher, seen) == "offline"
    wait_for("the station noticing the lost link", lambda: retries(station) > told,
             timeout=4 * KEEPALIVE_S)
    time.sleep(2)  # into the station's first reconnect, whose SYNs are dropped too
    rounds = seller.rounds
    assert rounds > 0, "the forecourt stopped selling without its broker"
    assert station.outbox(), "sales acknowledged across a partition"
    net.heal()
    healed = time.monotonic()
    print(f"partition held {healed - began:.1f} s, {rounds} rounds sold meanwhile")
    wait_for("online again after the partition",
             lambda: last_status(watcher, seen) == "online", timeout=60)
    print(f"online {time.monotonic() - healed:.1f} s after the partition healed")
    seller.stop()
    settled(station, postgres, timeout=60)
    wait_for("s1 online at the head office", lambda: state_at_head_office(postgres) == "online")


def test_a_partition_healed_within_the_keepalive(net, postgres, watcher, start_station):
    """The sales sent while the link is cut are lost on the wire and sent
    again by TCP once it is back: the session holds, nobody is told. (A
    keepalive longer than the rig's, so that a slow round on a loaded
    machine still ends well inside it.)"""
    keepalive_s = 20
    station = start_station(keepalive_s)
    told = retries(station)
    seen = len(watcher.on("/s1/status"))
    net.partition()
    began = time.monotonic()
    sales = station.sell_round()
    assert sorted(sale for _, _, sale in station.outbox()) == sales  # in flight, unacknowledged
    wait_for("the sales' packets dropped", net.dropped_out, timeout=5)
    net.heal()
    spell = time.monotonic() - began
    print(f"partition held {spell:.1f} s")
    assert spell < keepalive_s, f"the partition lasted {spell:.1f} s, past the keepalive"
    settled(station, postgres)
    assert retries(station) == told, station.text()[-2000:]
    assert "offline" not in [m["state"] for m in watcher.on("/s1/status")[seen:]]
    assert state_at_head_office(postgres) == "online"


def test_a_station_stopped_during_a_partition_stops_at_once(net, postgres, watcher,
                                                            start_station):
    """Its reconnects wait on the silent broker only as long as the link
    chooses, so a stop is not held for the kernel's SYN retries (two minutes:
    past a service manager's stop timeout); its sales wait in the store."""
    station = start_station()
    told = retries(station)
    net.partition()
    sales = station.sell_round()
    wait_for("the station noticing the lost link", lambda: retries(station) > told,
             timeout=4 * KEEPALIVE_S)
    time.sleep(1)  # into a reconnect
    asked = time.monotonic()
    station.process.send_signal(signal.SIGTERM)
    try:
        station.process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the station still runs 30 s after SIGTERM, held by its broker link")
    took = time.monotonic() - asked
    assert station.process.returncode == 0 and took < 5, (station.process.returncode, took)
    assert set(sales) <= {sale for _, _, sale in station.outbox()}
    net.heal()
    station.start()
    settled(station, postgres)
