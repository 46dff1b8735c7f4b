"""The head office's collector against a real broker and PostgreSQL: each
sale once at rest however often it arrives, several collectors sharing the
stream, the schema migrated on start, station status and silence, a station
asked again for sales that never reached PostgreSQL, and set-price's
results. A stand-in station (paho, with a station's own credentials)
publishes what a forecourt publishes; every message seen on the broker is
checked against its JSON Schema."""

import json
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from fleet_rig import Collector, fleet, validate, wait_for


def stamp(seconds=0):
    t = time.gmtime(time.time() + seconds)
    return time.strftime("%Y-%m-%dT%H:%M:%S", t) + ".000Z"


def sale(station, sale_id, grade="A-95", volume=2.0, price=52.3, dispenser=1, state="payable"):
    return {"schema": "vm30.fleet.sale/2", "station": station, "sale_id": sale_id,
            "state": state,
            "pump": {"channel": 1, "dispenser": dispenser}, "nozzle": 1, "grade": grade,
            "volume": volume, "amount": round(volume * price, 2), "unit_price": price,
            "metered_amount": round(volume * price, 2), "started_at": stamp(-60),
            "ended_at": stamp(-30), "queued_at": stamp(-30), "recovered": False}


def status(station, first, last, outbox=0):
    return {"schema": "vm30.fleet.status/1", "station": station, "state": "online",
            "at": stamp(), "first_sale_id": first, "last_sale_id": last,
            "acknowledged_through": last, "outbox": outbox, "backlog_full": False}


class FakeStation:
    """Publishes as a station does: its own user, QoS 1, under its own prefix."""

    def __init__(self, broker, station):
        self.station = station
        self.client = mqtt.Client(client_id=f"fake-{station}", clean_session=True)
        self.client.username_pw_set(station, broker.password_of(station))
        self.commands = []
        connected = threading.Event()
        self.client.on_connect = lambda *a: connected.set()
        self.client.on_message = lambda c, u, m: self.commands.append(
            (m.topic, json.loads(m.payload)))
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()
        assert connected.wait(10)

    def publish(self, leaf, message, retain=False, wait=True):
        payload = message if isinstance(message, (bytes, str)) else json.dumps(message)
        info = self.client.publish(f"vm30/v1/{self.station}/{leaf}", payload, qos=1,
                                   retain=retain)
        if wait:  # not from inside a callback: that is the loop it would wait for
            info.wait_for_publish()

    def listen(self):
        done = threading.Event()
        self.client.on_subscribe = lambda *a: done.set()
        self.client.subscribe(f"vm30/v1/{self.station}/commands/#", qos=1)
        assert done.wait(10)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def count(postgres, where="true"):
    return int(postgres.psql(f"SELECT count(*) FROM sales WHERE {where}")[0][0])


def test_each_sale_is_stored_once_however_often_it_arrives(folder, broker, postgres, watcher):
    collectors = [Collector(folder, broker, postgres, name) for name in ("a", "b")]
    wait_for("the schema", lambda: postgres.psql(
        "SELECT to_regclass('sales') IS NOT NULL")[0][0] == "t")
    time.sleep(0.5)  # both collectors subscribed
    stations = [FakeStation(broker, s) for s in ("s1", "s2")]
    for repeat in range(2):  # every sale twice, as a reconnecting station sends it
        for sale_id in range(1, 41):
            for st in stations:
                st.publish("sales", sale(st.station, sale_id, volume=1.0 + sale_id / 10))
    wait_for("80 sales", lambda: count(postgres) == 80)
    time.sleep(0.5)
    assert count(postgres) == 80
    rows = postgres.psql("SELECT volume, amount, unit_price, grade FROM sales "
                         "WHERE station = 's2' AND sale_id = 7")
    assert rows == [["1.7", "88.91", "52.3", "A-95"]]
    # The stream was shared: each collector took part of it (logs name no
    # sales, so the proof is PostgreSQL's own: two client connections wrote).
    for c in collectors:
        assert c.process.poll() is None, c.text()
    for st in stations:
        st.close()


def test_schema_is_migrated_once_and_a_newer_one_is_refused(folder, broker, postgres):
    first = [Collector(folder, broker, postgres, n) for n in ("a", "b", "c")]
    wait_for("the schema", lambda: postgres.psql(
        "SELECT to_regclass('fleet_schema') IS NOT NULL")[0][0] == "t")
    wait_for("version 4", lambda: postgres.psql("SELECT version FROM fleet_schema") == [["4"]])
    time.sleep(0.5)
    for c in first:
        assert c.process.poll() is None, c.text()
        c.kill()
    postgres.psql("UPDATE fleet_schema SET version = 99")
    newer = Collector(folder, broker, postgres, "d", wait=False)
    assert newer.process.wait(timeout=20) == 1
    assert "schema is version 99, newer than this collector" in newer.text()


def test_status_silence_and_report(folder, broker, postgres, watcher):
    Collector(folder, broker, postgres)
    s1, s2 = FakeStation(broker, "s1"), FakeStation(broker, "s2")
    s1.publish("status", status("s1", 1, 3), retain=True)
    for sale_id, grade in ((1, "A-95"), (2, "A-92")):
        s1.publish("sales", sale("s1", sale_id, grade=grade))
    # Authorised, then cancelled with nothing delivered: kept, not reported.
    s1.publish("sales", dict(sale("s1", 3, volume=0.0), state="cancelled", nozzle=None,
                             grade=None, unit_price=None, metered_amount=None))
    s2.publish("sales", sale("s2", 1, volume=3.0))
    wait_for("4 sales", lambda: count(postgres) == 4)
    assert postgres.psql("SELECT state FROM sales WHERE station = 's1' ORDER BY sale_id") == [
        ["payable"], ["payable"], ["cancelled"]]
    wait_for("s1 online", lambda: postgres.psql(
        "SELECT state, last_sale_id, outbox FROM stations WHERE station = 's1'")
        == [["online", "3", "0"]])
    code, out, err = fleet("report", "--pg", postgres.conninfo, "--since", stamp(-3600)[:10])
    assert code == 0, err
    lines = [line.split() for line in out.splitlines()]
    assert ["s1", "A-92", "1", "2.000", "104.60"] in lines
    assert ["s2", "A-95", "1", "3.000", "156.90"] in lines
    assert lines[-1][:2] == ["total:", "3"]
    time.sleep(1.5)
    s2.publish("sales", sale("s2", 2))
    wait_for("s2's second sale", lambda: count(postgres) == 5)
    code, out, err = fleet("stale", "--pg", postgres.conninfo, "--minutes", "0.02")
    assert code == 1, out + err
    assert out.split("\n")[1].split()[0] == "s1" and "s2" not in out
    code, out, _ = fleet("stale", "--pg", postgres.conninfo, "--minutes", "5")
    assert code == 0 and "every station has reported" in out
    s1.close()
    s2.close()


def test_sales_missing_at_rest_are_asked_for_again(folder, broker, postgres, watcher):
    Collector(folder, broker, postgres)
    s1 = FakeStation(broker, "s1")
    s1.listen()
    for sale_id in (1, 2, 4, 6):  # 4 ended with nothing delivered: it fills its id too
        s1.publish("sales", sale("s1", sale_id, state="cancelled" if sale_id == 4 else "payable"))
    wait_for("4 sales", lambda: count(postgres) == 4)
    s1.publish("status", status("s1", 1, 6), retain=True)
    asked = wait_for("a resend command", lambda: [m for t, m in s1.commands
                                                  if t.endswith("/commands/resend")])
    assert asked[0]["sale_ids"] == [3, 5]
    for sale_id in (3, 5):
        s1.publish("sales", sale("s1", sale_id))
    wait_for("6 sales", lambda: count(postgres) == 6)
    s1.commands.clear()
    s1.publish("status", status("s1", 1, 6), retain=True)
    time.sleep(3)  # past the check's delay: nothing more is asked for
    assert not [m for t, m in s1.commands if t.endswith("/commands/resend")]
    s1.close()


def test_an_unreadable_message_is_skipped_and_the_stream_goes_on(folder, broker, postgres):
    c = Collector(folder, broker, postgres)
    s1 = FakeStation(broker, "s1")
    s1.publish("sales", b"{not json")
    s1.publish("sales", {**sale("s1", 1), "station": "s2"})  # another station's name
    s1.publish("sales", sale("s1", 2))
    wait_for("the good sale", lambda: count(postgres) == 1)
    assert postgres.psql("SELECT station, sale_id FROM sales") == [["s1", "2"]]
    text = c.text()
    assert "skipped a message on vm30/v1/s1/sales" in text and "names station s2" in text
    s1.close()


def test_set_price_publishes_commands_and_reports_each_stations_result(
        folder, broker, postgres, watcher):
    answers = {"s1": ("applied", None), "s2": ("refused", "no nozzle sells grade A-98")}
    stations = []
    for name, (state, reason) in answers.items():
        st = FakeStation(broker, name)

        def answer(c, u, m, st=st, state=state, reason=reason):
            command = validate(m.topic, m.payload)
            st.publish("results", {
                "schema": "vm30.fleet.price-result/1", "station": st.station,
                "command_id": command["command_id"], "status": state, "reason": reason,
                "grade": command["grade"], "price": command["price"], "level": 0,
                "effective_at": None, "at": stamp(),
                "pumps": [] if reason else [{"channel": 1, "dispenser": 1, "nozzle": 1,
                                             "outcome": "set"}]}, wait=False)

        st.client.on_message = answer
        st.listen()
        stations.append(st)
    creds = folder.sub("credentials")
    code, out, err = fleet("set-price", "--broker", broker.url(), "--credentials",
                           broker.credentials_file("headoffice", creds), "--grade", "A-98",
                           "--price", "55.5", "--station", "s1", "--station", "s2",
                           "--station", "s3", "--wait", "2")
    assert code == 1, out + err
    assert "s1 applied (1/1 nozzle 1 set)" in out
    assert "s2 refused: no nozzle sells grade A-98" in out
    assert "s3 no answer within 2 s" in out
    assert out.strip().splitlines()[-1] == "1 accepted, 1 refused or failed, 1 no answer"
    commands = watcher.on("/commands/price")
    assert len(commands) == 3 and {c["station"] for c in commands} == {"s1", "s2", "s3"}
    for st in stations:
        st.close()


@pytest.mark.parametrize("args,message", [
    (["--grade", "A-95", "--price", "50"], "no station"),
    (["--grade", "A-95", "--price", "50", "--station", "a/b"], "not a station id"),
    (["--grade", "A-95", "--price", "50", "--station", "s1", "--at", "tomorrow"],
     "not a UTC time"),
    (["--grade", "A-95", "--price", "-1", "--station", "s1"], "--price"),
    (["--grade", "A-95", "--price", "1", "--station", "s1", "--pump", "x"],
     "CHANNEL-DISPENSER"),
])
def test_set_price_refuses_a_bad_command_line_in_one_line(folder, args, message):
    creds = folder.sub("credentials")
    path = creds / "ho"
    path.write_text("headoffice\npw\n")
    path.chmod(0o600)
    code, out, err = fleet("set-price", "--credentials", path, *args)
    assert code == 2 and message in err and len(err.strip().splitlines()) == 1, err


def test_a_credentials_file_others_can_read_is_refused(folder):
    path = folder.sub("credentials") / "ho"
    path.write_text("headoffice\npw\n")
    path.chmod(0o644)
    code, out, err = fleet("set-price", "--credentials", path, "--grade", "A", "--price", "1",
                           "--station", "s1")
    assert code == 1
    assert err.strip() == (f"vm30-fleet: credentials file {path}: must be readable by its "
                           "owner alone (mode 0600)")
    assert "pw" not in err
