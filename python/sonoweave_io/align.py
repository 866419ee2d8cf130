"""The filter's delay, in the one place Python restates it: how much silence to feed
before a stream and how much output to drop from its front, so that output frame k lies
at the time of input frame k * in_rate / out_rate, and how much silence brings the end
of a stream out of the filter."""

from __future__ import annotations

import math


def alignment(in_rate: int, out_rate: int, latency: int) -> tuple[int, int]:
    """(lead, drop): input frames of silence to feed before a stream and output frames to
    drop from the front of what comes out, after which output frame k lies exactly at the
    time of input frame k * in_rate / out_rate. `latency` is the converter's latency_samples.

    With the ratio reduced to up/down and F = max(up, down), output m is the filtered,
    upsampled input at grid position m * down + down - 1, and the prototype's centre lies
    16 F grid steps back: a lag of (16 F + 1 - down) / down output samples. Each frame of
    lead adds up / down to it; the one lead in [0, down) that makes the sum whole is taken.
    """
    if in_rate == out_rate:
        return 0, 0
    g = math.gcd(in_rate, out_rate)
    up, down = out_rate // g, in_rate // g
    lag = 16 * max(up, down) + 1 - down  # in 1/down output samples
    if (2 * lag + down) // (2 * down) != latency:
        raise AssertionError(
            f"the filter's delay, {lag}/{down} output samples, does not round to "
            f"its latency_samples, {latency}"
        )
    lead = -(lag + down) * pow(up, -1, down) % down
    return lead, (lag + lead * up) // down


def flush_frames(lead: int, drop: int, in_rate: int, out_rate: int) -> int:
    """Input frames of silence that bring the end of a stream out of the filter, when
    `lead` frames went before it and `drop` output frames are dropped from its front:
    (lead + flush) * out_rate / in_rate >= drop + 1."""
    return -(-(drop + 1) * in_rate // out_rate) - lead


def output_frames(in_frames: int, in_rate: int, out_rate: int) -> int:
    """The frames an aligned stream of `in_frames` input frames comes out as."""
    return in_frames * out_rate // in_rate
