"""A real forecourt service with its [fleet] table: sales reach PostgreSQL
through the broker and the collector once each with the station's own
figures, the outbox empties, the status and pump states are retained, the
last will says offline, and price commands are applied, held or refused
whole, through the grade path, so that the POS sees the head office's price
and every price change reaches the head office; a closed shift's report
reaches PostgreSQL once. Every message on the broker is checked against its
JSON Schema."""

import time

import pytest

from fleet_rig import (GRADED_CHANNELS, Collector, Station, Watcher, assert_same_sales,
                       assert_same_shift, fleet, wait_for)
from test_collector import FakeStation


@pytest.fixture()
def chain(folder, broker, postgres, watcher):
    collector = Collector(folder, broker, postgres)
    station = Station(folder, broker, "s1")
    wait_for("s1 online", lambda: postgres.psql(
        "SELECT state FROM stations WHERE station = 's1'") == [["online"]])
    yield collector, station
    station.kill()
    collector.kill()


def test_sales_reach_postgres_once_with_the_stations_figures(chain, postgres, watcher):
    _, station = chain
    for pump in ((1, 1), (1, 2), (2, 1), (1, 1), (2, 1)):
        station.sell(*pump, volume=2)
    wait_for("5 sales at the head office", lambda: int(postgres.psql(
        "SELECT count(*) FROM sales")[0][0]) == 5)
    assert_same_sales(station, postgres)
    wait_for("the outbox empty", lambda: station.outbox() == [])
    statuses = watcher.on("/s1/status")
    assert statuses[-1]["state"] == "online" and statuses[-1]["outbox"] >= 0
    wait_for("an empty outbox reported", lambda: watcher.on("/s1/status")[-1]["outbox"] == 0
             and watcher.on("/s1/status")[-1]["last_sale_id"] == max(station.transactions()))
    pumps = {m["pump"]["channel"] * 100 + m["pump"]["dispenser"]: m
             for m in watcher.on("/pumps/1-1") + watcher.on("/pumps/2-1")}
    assert set(pumps) == {101, 201}
    assert {m["state"] for m in watcher.on("/pumps/1-1")} >= {"idle", "fuelling"} or \
        {m["state"] for m in watcher.on("/pumps/1-1")} >= {"idle", "authorised"}
    assert "secret" not in station.text()


def test_a_closed_shift_reaches_postgres_once_with_the_stations_report(
        chain, broker, postgres, watcher):
    _, station = chain
    station.sell(1, 1, volume=2)
    station.sell(2, 1, volume=3)
    report = station.close_shift()
    assert report["sales"] == 2
    wait_for("the shift at the head office", lambda: postgres.psql(
        "SELECT count(*) FROM shifts")[0][0] == "1")
    assert_same_shift(station, postgres, report)
    wait_for("the outbox empty", lambda: station.outbox() == [])
    # Told again (a reconnecting station's copy) and a forged later copy
    # with other figures: the station's first stays.
    sent = watcher.on("/s1/shifts")
    assert len(sent) == 1 and sent[0]["report"] == report
    again = FakeStation(broker, "s1")
    again.publish("shifts", sent[0])
    again.publish("shifts", dict(sent[0], sales=99, report=dict(report, sales=99)))
    second = station.close_shift()
    again.close()
    wait_for("the second shift", lambda: postgres.psql(
        "SELECT count(*) FROM shifts")[0][0] == "2")
    assert_same_shift(station, postgres, report)
    assert_same_shift(station, postgres, second)
    assert second["sales"] == 0 and second["opened_at"] == report["closed_at"]
    code, out, err = fleet("report", "--pg", postgres.conninfo, "--since",
                           report["opened_at"][:10])
    assert code == 0, out + err
    shifts = out.split("shifts closed:\n", 1)[1].splitlines()
    assert shifts[0].split() == ["station", "shifts", "sales", "volume", "amount"]
    assert shifts[1].split() == ["s1", "2", "2", f"{report['volume']:.3f}",
                                 f"{report['amount']:.2f}"], out


def test_status_is_retained_and_the_last_will_says_offline(chain, broker, postgres):
    _, station = chain
    late = Watcher(broker, "vm30/v1/s1/#")  # subscribes after the fact: retained only
    wait_for("the retained status and pumps", lambda: len(late.messages) >= 4)
    assert all(retained for _, _, retained in late.messages[:4])
    assert {t.rsplit("/", 1)[-1] for t, _, _ in late.messages[:4]} >= {"status", "1-1", "1-2",
                                                                       "2-1"}
    late.close()
    station.kill()  # no goodbye: the broker's last will speaks for it
    wait_for("s1 offline", lambda: postgres.psql(
        "SELECT state FROM stations WHERE station = 's1'") == [["offline"]], timeout=15)
    station.start()
    wait_for("s1 online again", lambda: postgres.psql(
        "SELECT state FROM stations WHERE station = 's1'") == [["online"]])
    station.kill(__import__("signal").SIGTERM)  # a clean stop says offline itself
    assert station.process.returncode == 0, station.text()
    assert "fleet: disconnected, offline" in station.text()
    wait_for("s1 offline on a clean stop", lambda: postgres.psql(
        "SELECT state FROM stations WHERE station = 's1'") == [["offline"]], timeout=5)


def set_price(broker, folder, *args, wait=5):
    creds = folder.sub("credentials")
    return fleet("set-price", "--broker", broker.url(), "--credentials",
                 broker.credentials_file("headoffice", creds), "--wait", wait, *args)


def nozzle_price(station, channel, dispenser, nozzle, level=0):
    pump = station.pump(channel, dispenser)
    return [n["prices"][level] for n in pump["nozzles"] if n["nozzle"] == nozzle][0]


def test_a_grade_price_is_applied_to_every_nozzle_selling_it(chain, broker, folder, postgres):
    _, station = chain
    code, out, err = set_price(broker, folder, "--grade", "A-95", "--price", "52.9",
                               "--station", "s1")
    assert code == 0, out + err
    assert "s1 applied (1/1 nozzle 1 set, 1/2 nozzle 1 set)" in out
    assert nozzle_price(station, 1, 1, 1) == 52.9 and nozzle_price(station, 1, 2, 1) == 52.9
    assert nozzle_price(station, 1, 1, 2) == 48.9  # the other grade is left alone
    assert nozzle_price(station, 2, 1, 1) == 61.0
    wait_for("the result at rest", lambda: postgres.psql(
        "SELECT station, status FROM price_results") == [["s1", "applied"]])
    command = postgres.psql("SELECT command_id FROM price_results")[0][0]
    # No [[grade]] tables: the changes are the nozzles', logged and told.
    status, log = station.call("GET", "/api/v1/price-changes")
    assert status == 200, log
    assert [(c["channel"], c["dispenser"], c["nozzle"], c["level"], c["price"], c["source"])
            for c in log["price_changes"]] == [
        (1, 2, 1, 0, 52.9, f"fleet price command {command}"),
        (1, 1, 1, 0, 52.9, f"fleet price command {command}")]
    wait_for("the changes at rest", lambda: postgres.psql(
        "SELECT change_id, channel, dispenser, grade_id IS NULL, grade, price, state FROM "
        "price_changes ORDER BY change_id") == [
        [str(log["price_changes"][1]["id"]), "1", "1", "t", "A-95", "52.9", "applied"],
        [str(log["price_changes"][0]["id"]), "1", "2", "t", "A-95", "52.9", "applied"]])
    # A sale after it is at the new price, at the head office too.
    status, _ = station.call("POST", "/api/v1/pumps/1/2/authorize", {"volume": 1})
    wait_for("the sale at 52.9", lambda: postgres.psql(
        "SELECT unit_price, grade FROM sales") == [["52.9", "A-95"]])


@pytest.fixture()
def graded(folder, broker, postgres, watcher):
    collector = Collector(folder, broker, postgres)
    station = Station(folder, broker, "s1", channels=GRADED_CHANNELS)
    wait_for("s1 online", lambda: postgres.psql(
        "SELECT state FROM stations WHERE station = 's1'") == [["online"]])
    yield station
    station.kill()
    collector.kill()


def grade_prices(station):
    status, body = station.call("GET", "/api/v1/grades")
    assert status == 200, body
    return {g["name"]: g["prices"] for g in body["grades"]}


def changes_at_rest(postgres, source):
    return postgres.psql(
        "SELECT channel, dispenser, nozzle, level, price::float8, state, grade_id, grade FROM "
        f"price_changes WHERE source = '{source}' ORDER BY channel, dispenser, level")


def test_a_head_office_price_is_the_grades_price_and_every_change_is_told(
        graded, broker, folder, postgres, watcher):
    station = graded
    code, out, err = set_price(broker, folder, "--grade", "A-95", "--price", "53.4",
                               "--station", "s1")
    assert code == 0, out + err
    assert "s1 applied (1/1 nozzle 1 set, 1/2 nozzle 1 set)" in out
    # The POS's grade list shows it; the other level is kept.
    assert grade_prices(station)["A-95"] == [53.4, 53.1]
    assert nozzle_price(station, 1, 2, 1) == 53.4 and nozzle_price(station, 1, 2, 1, 1) == 53.1
    # set-price has its answer; the watcher may see the result a moment later.
    def result(number):
        return wait_for(f"result {number} seen", lambda: len(
            watcher.on("/s1/results")) >= number and watcher.on("/s1/results")[number - 1])

    command = result(1)["command_id"]
    source = f"fleet price command {command}"
    status, log = station.call("GET", "/api/v1/price-changes?grade=1")
    assert status == 200, log
    assert sorted((c["dispenser"], c["level"], c["price"], c["source"], c["state"])
                  for c in log["price_changes"]) == [(1, 0, 53.4, source, "applied"),
                                                     (2, 0, 53.4, source, "applied")]
    wait_for("the changes and the result at rest", lambda: changes_at_rest(postgres, source) == [
        ["1", "1", "1", "0", "53.4", "applied", "1", "A-95"],
        ["1", "2", "1", "0", "53.4", "applied", "1", "A-95"]] and postgres.psql(
        f"SELECT status FROM price_results WHERE command_id = '{command}'") == [["applied"]])

    # One pump: that pump's price alone, the grade's stays.
    code, out, err = set_price(broker, folder, "--grade", "A-95", "--price", "54", "--level",
                               "1", "--pump", "1-2", "--station", "s1")
    assert code == 0, out + err
    assert "s1 applied (1/2 nozzle 1 set)" in out
    assert nozzle_price(station, 1, 2, 1, 1) == 54.0 and nozzle_price(station, 1, 1, 1, 1) == 53.1
    assert grade_prices(station)["A-95"] == [53.4, 53.1]

    # A nozzle's own grade name, of no [[grade]], is set as before.
    code, out, err = set_price(broker, folder, "--grade", "DT", "--price", "62",
                               "--station", "s1")
    assert code == 0, out + err
    assert "s1 applied (2/1 nozzle 1 set)" in out and nozzle_price(station, 2, 1, 1) == 62.0
    dt = f"fleet price command {result(3)['command_id']}"
    wait_for("DT's change at rest", lambda: changes_at_rest(postgres, dt) == [
        ["2", "1", "1", "0", "62", "applied", "", "DT"]])

    # The POS's own change of a grade reaches the head office too.
    status, body = station.call("PUT", "/api/v1/grades/2/prices", {"prices": [49.9, 50.5]})
    assert status == 200, body
    assert grade_prices(station)["A-92"] == [49.9, 50.5]
    wait_for("the POS's changes at rest", lambda: changes_at_rest(
        postgres, "PUT /api/v1/grades/2/prices") == [
        ["1", "1", "2", "0", "49.9", "applied", "2", "A-92"],
        ["1", "1", "2", "1", "50.5", "applied", "2", "A-92"],
        ["1", "2", "2", "0", "49.9", "applied", "2", "A-92"],
        ["1", "2", "2", "1", "50.5", "applied", "2", "A-92"]])
    assert len(watcher.on("/s1/price-changes")) == 2 + 1 + 1 + 4
    wait_for("the outbox empty", lambda: station.outbox() == [])


@pytest.mark.parametrize("args,reason", [
    (["--grade", "A-98", "--price", "50"], "no nozzle sells grade A-98"),
    (["--grade", "A-95", "--price", "50", "--pump", "2-1"], "pump 2/1 sells no grade A-95"),
    (["--grade", "A-95", "--price", "50", "--pump", "3-1"], "no pump 3/1 at this station"),
    (["--grade", "DT", "--price", "5000"], "price 5000 is above channel 2's limit"),
])
def test_a_command_the_station_cannot_carry_out_whole_is_refused_whole(
        chain, broker, folder, args, reason):
    _, station = chain
    before = {p: station.pump(*p)["nozzles"] for p in ((1, 1), (1, 2), (2, 1))}
    code, out, err = set_price(broker, folder, *args, "--station", "s1")
    assert code == 1, out + err
    assert f"s1 refused: {reason}" in out
    assert {p: station.pump(*p)["nozzles"] for p in before} == before


def test_a_busy_pump_takes_the_price_once_idle_and_a_later_one_on_time(chain, broker, folder):
    _, station = chain
    status, body = station.call("POST", "/api/v1/pumps/2/1/authorize", {"volume": 30})
    assert status == 200, body
    wait_for("2/1 fuelling", lambda: station.pump(2, 1)["state"] == "fuelling")
    code, out, err = set_price(broker, folder, "--grade", "DT", "--price", "62.5", "--station",
                               "s1")
    assert code == 0, out + err
    assert "s1 pending (2/1 nozzle 1 pending)" in out
    assert nozzle_price(station, 2, 1, 1) == 61.0
    wait_for("the pending price sent once idle", lambda: nozzle_price(station, 2, 1, 1) == 62.5,
             timeout=30)
    at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3))
    code, out, err = set_price(broker, folder, "--grade", "DT", "--price", "63", "--station",
                               "s1", "--at", at, wait=8)
    assert code == 0, out + err
    assert f"s1 scheduled (2/1 nozzle 1 scheduled)" in out
    assert "s1 then applied (2/1 nozzle 1 set)" in out
    assert nozzle_price(station, 2, 1, 1) == 63.0


@pytest.mark.parametrize("fleet_table,message", [
    ('[fleet]\nbroker = "http://x"\nstation = "s"\ncredentials_file = "c"\n',
     "fleet.broker: must be mqtt://host[:port] or mqtts://host[:port]"),
    ('[fleet]\nbroker = "mqtt://x"\nstation = "a/b"\ncredentials_file = "c"\n',
     "fleet.station: must be 1..64 letters"),
    ('[fleet]\nbroker = "mqtt://x"\nstation = "s"\n', "fleet: needs broker, station and"),
    ('[fleet]\nbroker = "mqtt://x"\nstation = "s"\ncredentials_file = "c"\npassword = "p"\n',
     "fleet.password: unknown setting"),
])
def test_a_bad_fleet_table_stops_the_start_in_one_line(folder, fleet_table, message):
    import subprocess
    from fleet_rig import STATION_CHANNELS, program
    config = folder.path / "bad.toml"
    config.write_text(STATION_CHANNELS + fleet_table)
    done = subprocess.run([program("VM30_FORECOURT"), "--config", config, "--data-dir",
                           folder.path / "d", "--module", program("VM30_MODULE")],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 1
    assert message in done.stderr and len(done.stderr.strip().splitlines()) == 1, done.stderr


def test_credentials_others_can_read_stop_the_start_and_are_never_logged(folder, broker):
    station = Station(folder, broker, "s1", password="topsecret")
    station.kill()
    (station.data / "s1.credentials").chmod(0o644)
    station.start(wait=False)
    assert station.process.wait(timeout=30) == 1
    assert ("s1.credentials: must be readable by its owner alone (mode 0600)"
            in station.text())
    assert "topsecret" not in station.text()


def test_a_broker_refusing_the_station_leaves_the_forecourt_selling(folder, broker, postgres):
    station = Station(folder, broker, "s1", password="wrong")
    for _ in range(3):
        station.sell(1, 1)
    assert len(station.outbox()) == 3
    text = station.text()
    assert "fleet: broker mqtt://127.0.0.1" in text and "refused" in text
    assert text.count("fleet: broker") == 1  # told once, not on every retry
    assert "wrong" not in text.replace("wrong", "", 0)  # (the password is never logged)
    station.kill()
