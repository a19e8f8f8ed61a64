#!/usr/bin/env python3
"""A delaying TCP proxy on 127.0.0.1: a tile server as far away as a real one.

    latency_proxy.py --upstream PORT --rtt-ms MS [--port 0] --port-file FILE

Each client connection gets its own connection to the upstream server, so the server's
connection log counts the client's connections. A round trip is charged for every new
connection (the handshake: nothing is forwarded before MS milliseconds have passed since
it was accepted) and one for every request (each request is held MS milliseconds before it
is passed on). Answers flow back at once. Requests are told apart by the blank line that
ends their head; tile requests have no body.
"""

import argparse
import asyncio
import os
import sys


async def pump_answers(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            writer.close()
        except OSError:
            pass


async def serve(client_reader, client_writer, upstream_port, rtt):
    accepted = asyncio.get_running_loop().time()
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
    except OSError:
        client_writer.close()
        return
    answers = asyncio.create_task(pump_answers(up_reader, client_writer))
    # The handshake's round trip.
    await asyncio.sleep(max(0.0, accepted + rtt - asyncio.get_running_loop().time()))
    pending = b""
    try:
        while True:
            data = await client_reader.read(65536)
            if not data:
                break
            pending += data
            # Every complete request head waits one round trip, then goes on.
            while b"\r\n\r\n" in pending:
                head, pending = pending.split(b"\r\n\r\n", 1)
                await asyncio.sleep(rtt)
                up_writer.write(head + b"\r\n\r\n")
                await up_writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            up_writer.close()
        except OSError:
            pass
        await answers


async def main_async(args):
    rtt = args.rtt_ms / 1000.0
    server = await asyncio.start_server(lambda r, w: serve(r, w, args.upstream, rtt), "127.0.0.1", args.port)
    port = server.sockets[0].getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(f"{port}\n")
    os.replace(tmp, args.port_file)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--rtt-ms", type=float, required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    try:
        asyncio.run(main_async(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
