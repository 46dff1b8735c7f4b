"""The chain's security: a station may publish only under its own prefix and
read only its own commands (mosquitto's password file and ACLs, as the rig
writes them and docs/fleet.md describes), and the link runs over TLS with a
certificate the station checks against its CA file."""

import json
import re
import subprocess
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from fleet_rig import Certificates, Collector, Folder, Station, Watcher, wait_for

NOT_AUTHORISED = 135  # MQTT 5 reason code


def v5_client(broker, user):
    client = mqtt.Client(client_id="", protocol=mqtt.MQTTv5)
    client.username_pw_set(user, broker.password_of(user))
    connected = threading.Event()
    client.on_connect = lambda *a: connected.set()
    client.connect("127.0.0.1", broker.port)
    client.loop_start()
    assert connected.wait(10)
    return client


def subscribe(client, pattern):
    """The broker's reason code for one subscription."""
    done = threading.Event()
    codes = []

    def on_subscribe(c, u, mid, reasons, properties):
        codes.extend(r.value for r in reasons)
        done.set()

    client.on_subscribe = on_subscribe
    client.subscribe(pattern, qos=1)
    assert done.wait(10)
    return codes[0]


def test_a_station_publishing_as_another_is_refused(folder, broker, postgres):
    watcher = Watcher(broker)
    collector = Collector(folder, broker, postgres)
    sale = {"schema": "vm30.fleet.sale/2", "station": "s2", "sale_id": 1, "state": "payable",
            "pump": {"channel": 1, "dispenser": 1}, "nozzle": 1, "grade": "A-95",
            "volume": 1.0, "amount": 1.0, "unit_price": 1.0, "metered_amount": 1.0,
            "started_at": "2026-12-31T09:00:00.000Z", "ended_at": "2026-12-31T09:00:00.000Z",
            "queued_at": "2026-12-31T09:00:00.000Z"}

    def publish(topic, message):
        """The broker's MQTT 5 reason code in its PUBACK (the broker then closes the link)."""
        done = subprocess.run(["mosquitto_pub", "-V", "5", "-d", "-h", "127.0.0.1", "-p",
                               str(broker.port), "-u", "s1", "-P", broker.password_of("s1"),
                               "-q", "1", "-t", topic, "-m", json.dumps(message)],
                              capture_output=True, text=True, timeout=20)
        found = re.search(r"received PUBACK \(Mid: 1, RC:(\d+)\)", done.stdout)
        assert found, done.stdout + done.stderr
        return int(found.group(1))

    for leaf in ("sales", "status", "results", "commands/price", "pumps/1-1"):
        assert publish(f"vm30/v1/s2/{leaf}", sale) == NOT_AUTHORISED, leaf
    assert publish("vm30/v1/s1/commands/price", sale) == NOT_AUTHORISED  # its own commands too
    assert publish("vm30/v1/s1/sales", dict(sale, station="s1")) == 0
    wait_for("s1's own sale at rest", lambda: postgres.psql(
        "SELECT station FROM sales") == [["s1"]])
    time.sleep(0.5)
    assert [t for t, _, _ in watcher.messages] == ["vm30/v1/s1/sales"]
    watcher.close()
    collector.kill()


def test_a_station_never_receives_another_stations_commands(broker):
    """mosquitto grants any subscription and filters by the ACL at delivery:
    what counts is that nothing of B's reaches A."""
    got = []
    client = v5_client(broker, "s1")
    client.on_message = lambda c, u, m: got.append(m.topic)
    for pattern in ("vm30/v1/s1/commands/#", "vm30/v1/s2/commands/#", "vm30/v1/+/commands/#",
                    "vm30/v1/#", "$share/g/vm30/v1/s2/commands/#"):
        subscribe(client, pattern)
    office = v5_client(broker, "headoffice")
    for station in ("s2", "s3", "s1"):
        office.publish(f"vm30/v1/{station}/commands/price", b"{}", qos=1).wait_for_publish()
    office.publish("vm30/v1/s2/sales", b"{}", qos=1).wait_for_publish()
    wait_for("s1's own command", lambda: "vm30/v1/s1/commands/price" in got)
    time.sleep(0.5)
    assert set(got) == {"vm30/v1/s1/commands/price"}
    client.loop_stop()
    office.loop_stop()


def test_a_real_station_with_another_stations_name_is_refused_and_keeps_its_sales(
        folder, broker, postgres):
    collector = Collector(folder, broker, postgres)
    # s1's credentials, but the topics of s2.
    station = Station(folder, broker, "s2", password=broker.password_of("s1"))
    (station.data / "s2.credentials").write_text(f"s1\n{broker.password_of('s1')}\n")
    station.kill()
    # Only this run's log: the run before the new credentials may have been
    # refused already.
    earlier = len(station.text())
    station.start()
    station.sell(1, 1)
    wait_for("the refusal", lambda: "refused a message on vm30/v1/s2/" in station.text()[earlier:])
    time.sleep(2)
    this_run = station.text()[earlier:]
    assert "(reason 135); retrying" in this_run
    assert this_run.count("refused a message") == 1  # told once, not per retry
    assert len(station.outbox()) == 1
    assert postgres.psql("SELECT count(*) FROM sales") == [["0"]]
    station.kill()
    collector.kill()


def test_the_link_runs_over_tls_checked_against_the_stations_ca(folder, broker, postgres):
    Collector(folder, broker, postgres, tls=True)
    station = Station(folder, broker, "s1", tls=True)
    sale = station.sell(1, 1)
    wait_for("the sale over TLS", lambda: postgres.psql(
        "SELECT sale_id FROM sales") == [[str(sale)]])
    assert f"fleet: connected to mqtts://127.0.0.1:{broker.tls_port}" in station.text()
    station.kill()
    # A broker whose certificate the station's CA did not sign is not spoken to.
    other = Certificates(Folder("other-ca"))
    wrong = Station(folder, broker, "s2", tls=True,
                    fleet_extra="")
    wrong.kill()
    text = wrong.config.read_text().replace(str(broker.certs.ca), str(other.ca))
    wrong.config.write_text(text)
    wrong.start()
    wrong.sell(1, 1)
    wait_for("the TLS failure told", lambda: "fleet: broker mqtts://" in wrong.text())
    assert "fleet: connected" not in wrong.text().split("starting")[-1]
    assert len(wrong.outbox()) == 1
    wrong.kill()
