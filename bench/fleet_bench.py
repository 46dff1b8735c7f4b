"""The chain's bench (not a test): 1000 swarm stations at 1 sale per station
per minute with pump states through a local mosquitto into PostgreSQL, the
end-to-end latency (sale queued at the station -> row committed at the head
office); the collector's peak ingest beside PostgreSQL's own COPY and
batched INSERT of the same rows; a chain-wide price change with one station
refusing; and the cost of the fleet link to a real forecourt service.

    python3 bench/fleet_bench.py BUILD_DIR [--stations 1000] [--minutes 1]"""

import argparse
import os
import re
import resource
import subprocess
import sys
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "tests" / "fleet"))

from fleet_rig import (Broker, Collector, Folder, Postgres, Proxy, Station,  # noqa: E402
                       _die_with_parent, wait_for)


def swarm(broker, folder, *args):
    creds = broker.credentials_file("swarm", folder.sub("credentials"))
    return subprocess.Popen([os.environ["VM30_FLEET_SWARM"], "--broker", broker.url(),
                             "--credentials", creds, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, preexec_fn=_die_with_parent)


def count(pg):
    return int(pg.psql("SELECT count(*) FROM sales")[0][0])


def proc_cpu_s(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--stations", type=int, default=1000)
    parser.add_argument("--minutes", type=float, default=1.0)
    parser.add_argument("--backlog", type=int, default=100, help="sales per station, peak run")
    parser.add_argument("--only", choices=("steady", "peak", "price", "station"),
                        help="run only this part")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    os.environ.update(VM30_FLEET=str(build / "fleet/vm30-fleet"),
                      VM30_FLEET_SWARM=str(build / "fleet/vm30-fleet-swarm"),
                      VM30_FORECOURT=str(build / "forecourt/vm30-forecourt"),
                      VM30_MODULE=str(build / "driver/libVM30.so"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the broker's connections
    folder = Folder("fleet-bench")
    broker = Broker(folder, ("st1",), swarm=True)
    pg = Postgres(folder)
    collector = Collector(folder, broker, pg)
    results = {}
    try:
        want = (lambda part: args.only in (None, part))
        # 1. Steady load: N stations, 1 sale a minute each, pump states.
        if want("steady"):
            run = swarm(broker, folder, "--stations", args.stations, "--rate", 1, "--duration",
                        args.minutes * 60, "--threads", 4)
            out, _ = run.communicate(timeout=args.minutes * 60 + 120)
            sold = int(re.search(r"stations, (\d+) sales", out).group(1))
            wait_for("the steady run at rest", lambda: count(pg) >= sold, timeout=60)
            p50, p99, worst = pg.psql(
                "SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY d), "
                "percentile_cont(0.99) WITHIN GROUP (ORDER BY d), max(d) FROM "
                "(SELECT extract(epoch FROM received_at - queued_at) * 1000 AS d FROM sales) x")[0]
            pumps = pg.psql("SELECT count(*) FROM pumps")[0][0]
            results["steady"] = (f"{args.stations} stations x 1 sale/min for {args.minutes} min: "
                                 f"{sold} sales, end-to-end p50 {float(p50):.1f} ms, "
                                 f"p99 {float(p99):.1f} ms, max {float(worst):.1f} ms; "
                                 f"{pumps} pump states held; swarm: {out.strip()}")
            print(results["steady"], flush=True)

        # 2. Peak ingest: every station holds a backlog and connects at once.
        if want("peak"):
            pg.psql("TRUNCATE sales")
            run = swarm(broker, folder, "--stations", args.stations, "--backlog", args.backlog,
                        "--rate", 0, "--duration", 0, "--no-pump-states", "--prefix", "pk",
                        "--threads", 4)
            total = args.stations * args.backlog
            out, _ = run.communicate(timeout=600)
            wait_for("the backlog at rest", lambda: count(pg) >= total, timeout=300)
            span = float(pg.psql("SELECT extract(epoch FROM max(received_at) - min(received_at)) "
                                 "FROM sales")[0][0])
            ingest = total / span
            pg.psql("CREATE TABLE sales_copy (LIKE sales INCLUDING ALL)")
            pg.psql(f"COPY sales TO '{folder.sub('export')}/sales.copy'")
            started = time.monotonic()
            pg.psql(f"COPY sales_copy FROM '{folder.sub('export')}/sales.copy'")
            copy_rate = total / (time.monotonic() - started)
            pg.psql("TRUNCATE sales_copy")
            started = time.monotonic()
            pg.psql("INSERT INTO sales_copy SELECT * FROM sales")
            insert_rate = total / (time.monotonic() - started)
            results["peak"] = (f"peak ingest: {total} sales from {args.stations} stations in "
                               f"{span:.2f} s = {ingest:.0f} sales/s; PostgreSQL COPY of the same "
                               f"rows {copy_rate:.0f} rows/s, batched INSERT ... SELECT "
                               f"{insert_rate:.0f} rows/s; collector/COPY = {ingest / copy_rate:.2f}"
                               f", collector/INSERT = {ingest / insert_rate:.2f}")
            print(results["peak"], flush=True)

        # 3. A chain-wide price change, one station refusing: the stations of
        # the runs above are forgotten first, so --all names these alone.
        if want("price"):
            pg.psql("DELETE FROM stations")
            run = swarm(broker, folder, "--stations", args.stations, "--rate", 0, "--duration", 120,
                        "--refuse", "pc0500", "--prefix", "pc", "--no-pump-states", "--threads", 4)
            wait_for("every station online", lambda: int(pg.psql(
                "SELECT count(*) FROM stations WHERE station LIKE 'pc%' AND state = 'online'")
                [0][0]) == args.stations, timeout=60)
            creds = broker.credentials_file("headoffice", folder.sub("credentials"))
            started = time.monotonic()
            done = subprocess.run([os.environ["VM30_FLEET"], "set-price", "--broker", broker.url(),
                                   "--credentials", creds, "--pg", pg.conninfo, "--all",
                                   "--grade", "A-95", "--price", "53.4", "--wait", "5"],
                                  capture_output=True, text=True)
            took = time.monotonic() - started
            run.terminate()
            run.communicate(timeout=60)
            lines = done.stdout.strip().splitlines()
            refused = [line for line in lines if " refused" in line]
            results["price"] = (f"price change to every known station ({lines[0]}): {lines[-1]} "
                                f"in {took:.2f} s; refused: {refused}")
            print(results["price"], flush=True)

        # 4. The link's cost to a real forecourt service: 200 sales offline,
        # beside the same sales at a station without the link.
        if want("station"):
            rounds = 67

            def sales_cost(station):
                time.sleep(2)
                cpu0, rss0 = proc_cpu_s(station.process.pid), proc_rss_kib(station.process.pid)
                started = time.monotonic()
                for _ in range(rounds):
                    station.sell_round()
                took = time.monotonic() - started
                return (took, proc_cpu_s(station.process.pid) - cpu0, rss0,
                        proc_rss_kib(station.process.pid))

            bare = Station(folder, broker, "bare", fleet=False)
            bare_took, bare_cpu, bare_rss0, bare_rss1 = sales_cost(bare)
            bare.kill()
            proxy = Proxy(broker.port)
            proxy.set("down")
            station = Station(folder, broker, "st1", url=proxy.url())
            took, cpu, rss0, rss1 = sales_cost(station)
            import sqlite3
            db = sqlite3.connect(f"file:{station.data / 'forecourt.db'}?mode=ro", uri=True)
            rows, size = db.execute("SELECT count(*), sum(length(payload) + length(topic)) "
                                    "FROM fleet_outbox").fetchone()
            db.close()
            proxy.set("open")
            drained = time.monotonic()
            wait_for("the outbox drained", lambda: station.outbox() == [], timeout=60)
            drained = time.monotonic() - drained
            results["station"] = (f"forecourt with the link down for {rounds * 3} sales in "
                                  f"{took:.1f} s: CPU {cpu:.2f} s, RSS {rss0} -> {rss1} KiB "
                                  f"(without the link: {bare_took:.1f} s, CPU {bare_cpu:.2f} s, RSS "
                                  f"{bare_rss0} -> {bare_rss1} KiB); "
                                  f"outbox {rows} messages, {size} bytes of payload "
                                  f"({size / rows:.0f} per sale); drained in {drained:.2f} s once "
                                  "the broker was back")
            print(results["station"], flush=True)
            station.kill()
            proxy.close()
    finally:
        collector.kill()
        pg.stop()
        broker.stop()
        folder.remove()


if __name__ == "__main__":
    main()
