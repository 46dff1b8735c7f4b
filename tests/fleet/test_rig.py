"""The rig's own components behave as the chain relies on: the broker takes
only known users, serves TLS with the test's CA, keeps a persistent session's
messages across a restart; PostgreSQL answers and survives a restart."""

import ssl
import threading

import paho.mqtt.client as mqtt
import pytest

from fleet_rig import Certificates, wait_for


def connect(broker, user, password, tls=False, ca=None, client_id="", clean=True, on_message=None):
    """The CONNACK code of a fresh connection, and the client (connected or not)."""
    client = mqtt.Client(client_id=client_id, clean_session=clean)
    if user is not None:
        client.username_pw_set(user, password)
    if tls:
        client.tls_set(ca_certs=str(ca or broker.certs.ca))
    done = threading.Event()
    result = {}

    def on_connect(c, userdata, flags, rc):
        result["rc"] = rc
        done.set()

    client.on_connect = on_connect
    client.on_message = on_message
    try:
        client.connect("127.0.0.1", broker.tls_port if tls else broker.port)
    except (ssl.SSLError, OSError) as error:
        return f"refused: {error}", client
    client.loop_start()
    if not done.wait(10):
        client.loop_stop()
        return "no answer", client
    return result["rc"], client


@pytest.mark.parametrize("user,password,expected", [
    ("s1", "secret-s1", 0),
    ("s1", "wrong", 5),      # not authorised
    (None, None, 5),         # anonymous
    ("nobody", "secret-nobody", 5),
])
def test_broker_takes_only_known_users(broker, user, password, expected):
    rc, client = connect(broker, user, password)
    client.loop_stop()
    assert rc == expected


def test_broker_serves_tls_with_the_tests_ca_and_no_other(broker, folder):
    rc, client = connect(broker, "s1", broker.password_of("s1"), tls=True)
    client.loop_stop()
    assert rc == 0
    other = Certificates(type(folder)("other-ca"))
    rc, _ = connect(broker, "s1", broker.password_of("s1"), tls=True, ca=other.ca)
    assert str(rc).startswith("refused") and "certificate verify failed" in str(rc)


def test_broker_keeps_a_persistent_sessions_messages_across_a_restart(broker):
    rc, sub = connect(broker, "headoffice", broker.password_of("headoffice"),
                      client_id="keeper", clean=False)
    assert rc == 0
    subscribed = threading.Event()
    sub.on_subscribe = lambda *a: subscribed.set()
    sub.subscribe("vm30/v1/s1/sales", qos=1)
    assert subscribed.wait(10)
    sub.disconnect()
    sub.loop_stop()
    rc, pub = connect(broker, "s1", broker.password_of("s1"))
    info = pub.publish("vm30/v1/s1/sales", b"kept", qos=1)
    info.wait_for_publish()
    pub.disconnect()
    pub.loop_stop()
    broker.restart()
    got = []
    rc, sub = connect(broker, "headoffice", broker.password_of("headoffice"),
                      client_id="keeper", clean=False,
                      on_message=lambda c, u, m: got.append(m.payload))
    wait_for("the queued message after the restart", lambda: got)
    sub.loop_stop()
    assert got == [b"kept"]


def test_postgres_answers_and_survives_a_restart(postgres):
    postgres.psql("CREATE TABLE t (x int); INSERT INTO t VALUES (7)")
    postgres.restart()
    assert postgres.psql("SELECT x FROM t") == [["7"]]
