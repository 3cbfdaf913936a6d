"""Drives botocore's client-side rate limiter (the adaptive retry mode) on a fake clock: the
reference for the agent's own limiter.

usage: botocore_rate_limiter.py EVENTS.json
EVENTS.json holds a list of {"t": SECONDS, "event": "send" | "ok" | "throttle"}: at time t (the
fake clock is moved there first, if it is behind) a request is about to be sent, or a reply came
that was or was not a throttling error. Prints a JSON list with, per event, whether sends are
limited, the token bucket's fill rate and, for a send, how long it had to wait.
"""
import json
import math
import sys

from botocore.retries import adaptive, bucket, throttling


class FakeClock:
    def __init__(self):
        self.now = 0.0

    def current_time(self):
        return self.now

    def sleep(self, amount):
        self.now += amount


class FakeCondition:
    """The bucket's condition variable, whose waits move the fake clock instead of waiting."""

    def __init__(self, clock):
        self.clock = clock
        self.waited = 0.0

    def __enter__(self):
        return self

    def __exit__(self, *_):
        return False

    def wait(self, amount):
        # Whole nanoseconds, as the agent sleeps: a wait too small to move the clock would
        # otherwise loop for ever.
        amount = math.ceil(amount * 1e9) / 1e9
        self.clock.now += amount
        self.waited += amount

    def notify(self):
        pass


class Detector:
    def is_throttling_error(self, throttled=False, **_):
        return throttled


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        events = json.load(f)
    clock = FakeClock()
    clock.now = events[0]["t"] if events else 0.0
    condition = FakeCondition(clock)
    token_bucket = bucket.TokenBucket(max_rate=1, clock=clock)
    token_bucket._new_fill_rate_condition = condition
    limiter = adaptive.ClientRateLimiter(
        rate_adjustor=throttling.CubicCalculator(starting_max_rate=0, start_time=clock.now),
        rate_clocker=adaptive.RateClocker(clock),
        token_bucket=token_bucket,
        throttling_detector=Detector(),
        clock=clock,
    )
    out = []
    for e in events:
        clock.now = max(clock.now, e["t"])
        waited_before = condition.waited
        if e["event"] == "send":
            limiter.on_sending_request(request=None)
        else:
            limiter.on_receiving_response(throttled=e["event"] == "throttle")
        out.append({
            "enabled": limiter._enabled,
            "fill_rate": token_bucket.max_rate,
            "waited": condition.waited - waited_before,
        })
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
