"""The station swarm against the real collector: simulated stations with
link outages, every sale once at rest, and a chain-wide price change whose
results all come back, the one refusing station named."""

import re
import subprocess
import time

import pytest

from fleet_rig import Broker, Collector, Watcher, _die_with_parent, fleet, program, wait_for


@pytest.fixture()
def swarm_broker(folder):
    b = Broker(folder, (), swarm=True)
    yield b
    b.stop()


def swarm(broker, folder, *args):
    creds = broker.credentials_file("swarm", folder.sub("credentials"))
    return subprocess.Popen([program("VM30_FLEET_SWARM"), "--broker", broker.url(),
                             "--credentials", creds, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, preexec_fn=_die_with_parent)


def test_a_swarm_with_outages_lands_every_sale_once(folder, swarm_broker, postgres):
    watcher = Watcher(swarm_broker)
    Collector(folder, swarm_broker, postgres)
    run = swarm(swarm_broker, folder, "--stations", 40, "--rate", 120, "--duration", 4,
                "--outage-every", 2, "--outage-for", 1)
    out, _ = run.communicate(timeout=60)
    assert run.returncode == 0, out
    sold = int(re.search(r"40 stations, (\d+) sales", out).group(1))
    assert sold > 200, out
    wait_for("every sale at rest", lambda: postgres.psql(
        "SELECT count(*), count(DISTINCT (station, sale_id)) FROM sales")
        == [[str(sold), str(sold)]], timeout=30)
    assert postgres.psql("SELECT count(DISTINCT station) FROM sales") == [["40"]]
    watcher.close()
    assert not watcher.problems, "\n".join(watcher.problems[:5])


def test_a_chain_wide_price_change_is_answered_by_every_station(folder, swarm_broker,
                                                                postgres):
    Collector(folder, swarm_broker, postgres)
    run = swarm(swarm_broker, folder, "--stations", 100, "--rate", 0, "--duration", 30,
                "--refuse", "sw0042")
    wait_for("100 stations known", lambda: postgres.psql(
        "SELECT count(*) FROM stations WHERE state = 'online'") == [["100"]], timeout=30)
    creds = swarm_broker.credentials_file("headoffice", folder.sub("credentials"))
    started = time.monotonic()
    code, out, err = fleet("set-price", "--broker", swarm_broker.url(), "--credentials", creds,
                           "--pg", postgres.conninfo, "--all", "--grade", "A-95", "--price",
                           "53.4", "--wait", 5)
    took = time.monotonic() - started
    run.terminate()
    run.communicate(timeout=30)
    assert code == 1, out + err
    assert out.strip().splitlines()[-1] == "99 accepted, 1 refused or failed, 0 no answer"
    assert "sw0042 refused: no nozzle sells grade A-95" in out
    assert took < 5, took
    wait_for("100 results at rest", lambda: postgres.psql(
        "SELECT status, count(*) FROM price_results GROUP BY 1 ORDER BY 1")
        == [["applied", "99"], ["refused", "1"]])
