"""A short tour of what zorva offers today."""
import zorva
import zorva.common
import zorva.utils.tavrent.tavrent as tavrent


def main():
    print(f"zorva {zorva.__version__}")
    capi = zorva.common.__pyx_capi__
    for name, capsule in capi.items():
        print(f"zorva.common exports {name} for native modules: {capsule!r}")
    print(f"{tavrent.__name__} loaded; names of its own: "
          f"{[n for n in vars(tavrent) if not n.startswith('__')]}")


if __name__ == "__main__":
    main()
