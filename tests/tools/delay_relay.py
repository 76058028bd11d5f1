#!/usr/bin/env python3
"""A relay that delays what it carries, as a slow Wi-Fi link would, for the tests that
need a client far from the server on a loopback. TCP on PORT goes to TARGET, UDP on
PORT + 1 to TARGET + 1 (the phone's audio port beside its control port), both from the
address given, so the server sees every client of the relay there.

Usage: delay_relay.py PORT TARGET_PORT --from ADDRESS [--up MS] [--down MS] [--ready FILE]
  --up    delay towards the server (default 25)
  --down  delay towards the client (default 25)
  --ready written once both sockets listen
Listens on 127.0.0.1 and connects only to 127.0.0.1, from ADDRESS; runs until killed.
Each TCP client gets its own connection to the server at once, as its SYN would; its
bytes follow in order, each piece its delay after it arrived.
"""
import asyncio
import sys

HOST = "127.0.0.1"


async def pump(reader, writer, delay):
    """Copies one direction; a piece is written `delay` after it was read."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def read():
        while True:
            data = await reader.read(65536)
            await queue.put((loop.time() + delay, data))
            if not data:
                return

    async def write():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    tasks = [asyncio.ensure_future(read()), asyncio.ensure_future(write())]
    try:
        await asyncio.gather(*tasks)
    except (ConnectionError, OSError):
        # A reset on one side resets the other: the peer must not wait for ever.
        for t in tasks:
            t.cancel()
        writer.transport.abort()


async def serve_tcp(port, target, source, up, down):
    async def client(c_reader, c_writer):
        try:
            s_reader, s_writer = await asyncio.open_connection(HOST, target,
                                                               local_addr=(source, 0))
        except OSError:
            c_writer.close()
            return
        await asyncio.gather(pump(c_reader, s_writer, up), pump(s_reader, c_writer, down))
        for w in (c_writer, s_writer):
            w.close()

    return await asyncio.start_server(client, HOST, port)


class Upstream(asyncio.DatagramProtocol):
    """One client's datagrams to the server, and the server's back to it."""

    def __init__(self, down, back):
        self.down, self.back = down, back

    def datagram_received(self, data, _):
        asyncio.get_running_loop().call_later(self.down, self.back, data)


class Downstream(asyncio.DatagramProtocol):
    def __init__(self, target, source, up, down):
        self.target, self.source, self.up, self.down = target, source, up, down
        self.upstreams = {}

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, client):
        asyncio.ensure_future(self.forward(data, client))

    async def forward(self, data, client):
        loop = asyncio.get_running_loop()
        up = self.upstreams.get(client)
        if up is None:
            up = self.upstreams[client] = asyncio.ensure_future(loop.create_datagram_endpoint(
                lambda: Upstream(self.down, lambda d: self.transport.sendto(d, client)),
                local_addr=(self.source, 0), remote_addr=(HOST, self.target)))
        transport, _ = await up
        loop.call_later(self.up, transport.sendto, data)


async def main():
    args = sys.argv[1:]
    port, target = int(args[0]), int(args[1])
    source, up, down, ready = None, 25.0, 25.0, None
    rest = args[2:]
    while rest:
        flag, value, rest = rest[0], rest[1], rest[2:]
        if flag == "--from":
            source = value
        elif flag == "--up":
            up = float(value)
        elif flag == "--down":
            down = float(value)
        elif flag == "--ready":
            ready = value
    if source is None:
        sys.exit("delay_relay.py: --from is needed")
    up, down = up / 1000, down / 1000
    server = await serve_tcp(port, target, source, up, down)
    await asyncio.get_running_loop().create_datagram_endpoint(
        lambda: Downstream(target + 1, source, up, down), local_addr=(HOST, port + 1))
    if ready:
        with open(ready, "w") as f:
            f.write("ready\n")
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
