# zorva.utils.tavrent.tavrent registers itself when imported and defines no names of its own.
