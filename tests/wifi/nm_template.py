'''NetworkManager for the Wi-Fi tests: python-dbusmock's NetworkManager
template with what it lacks or does differently from the real one. It is
only ever loaded on a private system bus that the test starts and names in
DBUS_SYSTEM_BUS_ADDRESS (tests/support/nm_mock.cpp), never the machine's own.

- AddAndActivateConnection2 (left out with the parameter "old": true), and
  AddAndActivateConnection that keeps the settings it is given.
- Activating a profile ends what was active on the device first; an ended
  active connection announces StateChanged(state, reason) and goes, and a
  volatile profile goes with it.
- A network with a key fails with the reason "no secrets" unless its
  profile holds one (the mock keeps it under "secrets", which GetSettings
  never hands out).
- A logger's network (AiM-MYC5-..., MyChron5 ID...) is "up" only when the
  test says so: the signal LinkWanted(active, ssid, up) asks the test to add
  (or remove) the address, and LinkReady(active) completes the activation.
  Refuse(b) makes every activation fail as polkit would; FailProfile(path)
  makes a profile's activations end before they are up; NoAddress(ssid)
  makes automatic addresses never come on that network; Dump() gives every
  profile, secrets and all, as sorted JSON.
'''

import json

import dbus
import dbusmock
from dbusmock import MOCK_IFACE
from gi.repository import GLib

# The stock template's methods (AddWiFiDevice, AddAccessPoint, ...) and names.
from dbusmock.templates.networkmanager import *  # noqa: F401,F403 pylint: disable=wildcard-import,unused-wildcard-import
from dbusmock.templates import networkmanager as stock

BUS_NAME = stock.BUS_NAME
MAIN_OBJ = stock.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

LOGGER_PREFIXES = (b'AiM-MYC5-', b'MyChron5 ID')
VOLATILE_FLAG = 0x4


def main_obj():
    return dbusmock.get_object(MAIN_OBJ)


def profile_ssid(settings):
    try:
        return bytes(settings['802-11-wireless']['ssid'])
    except KeyError:
        return b''


def end_active(active_path, reason):
    '''Ends an active connection the way NetworkManager announces it.'''
    nm = dbusmock.get_object(stock.MANAGER_OBJ)
    actives = nm.Get(stock.MANAGER_IFACE, 'ActiveConnections')
    if active_path not in actives:
        return
    obj = dbusmock.get_object(active_path)
    conn_path = obj.Get(stock.ACTIVE_CONNECTION_IFACE, 'Connection')
    obj.Set(stock.ACTIVE_CONNECTION_IFACE, 'State', dbus.UInt32(4))
    obj.EmitSignal(stock.ACTIVE_CONNECTION_IFACE, 'StateChanged', 'uu', [dbus.UInt32(4), dbus.UInt32(reason)])
    for dev in obj.Get(stock.ACTIVE_CONNECTION_IFACE, 'Devices'):
        dev_obj = dbusmock.get_object(dev)
        if dev_obj.Get(stock.DEVICE_IFACE, 'ActiveConnection') == active_path:
            dev_obj.Set(stock.DEVICE_IFACE, 'ActiveConnection', dbus.ObjectPath('/'))
            dev_obj.Set(stock.DEVICE_IFACE, 'State', dbus.UInt32(stock.DeviceState.DISCONNECTED))
    actives = [a for a in nm.Get(stock.MANAGER_IFACE, 'ActiveConnections') if a != active_path]
    nm.Set(stock.MANAGER_IFACE, 'ActiveConnections', dbus.Array(actives, signature='o'))
    ssid = getattr(obj, 'logger_ssid', None)
    if ssid is not None:
        main_obj().EmitSignal(MOCK_IFACE, 'LinkWanted', 'oayb', [active_path, dbus.ByteArray(ssid), False])
    main_obj().object_manager_emit_removed(active_path)
    main_obj().RemoveObject(active_path)
    conn = dbusmock.get_object(conn_path)
    if getattr(conn, 'volatile', False):
        delete_profile(conn_path)


def delete_profile(conn_path):
    settings_obj = dbusmock.get_object(stock.SETTINGS_OBJ)
    conns = [c for c in settings_obj.Get(stock.SETTINGS_IFACE, 'Connections') if c != conn_path]
    settings_obj.Set(stock.SETTINGS_IFACE, 'Connections', dbus.Array(conns, signature='o'))
    settings_obj.EmitSignal(stock.SETTINGS_IFACE, 'ConnectionRemoved', 'o', [conn_path])
    conn = dbusmock.get_object(conn_path)
    conn.EmitSignal(stock.CSETTINGS_IFACE, 'Removed', '', [])
    main_obj().object_manager_emit_removed(conn_path)
    main_obj().RemoveObject(conn_path)


def set_active_state(active_path, state):
    nm = dbusmock.get_object(stock.MANAGER_OBJ)
    if active_path not in nm.Get(stock.MANAGER_IFACE, 'ActiveConnections'):
        return False
    obj = dbusmock.get_object(active_path)
    obj.Set(stock.ACTIVE_CONNECTION_IFACE, 'State', dbus.UInt32(state))
    obj.EmitSignal(stock.ACTIVE_CONNECTION_IFACE, 'StateChanged', 'uu', [dbus.UInt32(state), dbus.UInt32(0)])
    if state == 2:
        for dev in obj.Get(stock.ACTIVE_CONNECTION_IFACE, 'Devices'):
            dbusmock.get_object(dev).Set(stock.DEVICE_IFACE, 'State', dbus.UInt32(stock.DeviceState.ACTIVATED))
    return False


def activate(_nm, conn_path, dev_path, ap_path):
    main = main_obj()
    if main.refuse:
        raise dbus.exceptions.DBusException('Not authorized to control networking.',
                                            name='org.freedesktop.NetworkManager.PermissionDenied')
    conn = dbusmock.get_object(conn_path)
    settings = conn.settings
    if str(dev_path) == '/':
        dev_path = stock.get_device_by_ip_iface(None, 'wlan0')
    dev_obj = dbusmock.get_object(dev_path)
    current = dev_obj.Get(stock.DEVICE_IFACE, 'ActiveConnection')
    if current != '/':
        end_active(current, 2)

    main.active_count += 1
    active_path = dbus.ObjectPath(f'/org/freedesktop/NetworkManager/ActiveConnection/t{main.active_count}')
    conn_type = str(settings['connection']['type'])
    main.AddObject(active_path, stock.ACTIVE_CONNECTION_IFACE, {
        'Devices': dbus.Array([dbus.ObjectPath(dev_path)], signature='o'),
        'Default': False,
        'Default6': False,
        'Type': conn_type,
        'Vpn': conn_type == 'vpn',
        'Connection': dbus.ObjectPath(conn_path),
        'Master': dbus.ObjectPath('/'),
        'SpecificObject': dbus.ObjectPath(ap_path),
        'Uuid': str(settings['connection'].get('uuid', '')),
        'State': dbus.UInt32(1),
        'Id': str(settings['connection']['id']),
    }, [])
    main.object_manager_emit_added(active_path)
    dev_obj.Set(stock.DEVICE_IFACE, 'ActiveConnection', active_path)
    dev_obj.Set(stock.DEVICE_IFACE, 'State', dbus.UInt32(stock.DeviceState.IP_CONFIG))
    nm = dbusmock.get_object(stock.MANAGER_OBJ)
    actives = list(nm.Get(stock.MANAGER_IFACE, 'ActiveConnections')) + [active_path]
    nm.Set(stock.MANAGER_IFACE, 'ActiveConnections', dbus.Array(actives, signature='o'))

    if str(conn_path) in main.failing:
        GLib.idle_add(end_active, active_path, 5)  # the network went away meanwhile
        return active_path
    ssid = profile_ssid(settings)
    security = settings.get('802-11-wireless-security')
    if security is not None and 'secrets' not in security:
        GLib.idle_add(end_active, active_path, 9)  # no secrets: no agent gave a key
        return active_path
    method = str(settings.get('ipv4', {}).get('method', 'auto'))
    if method == 'auto' and ssid in main.no_address:
        return active_path  # stays activating: nobody hands out an address
    if ssid.startswith(LOGGER_PREFIXES):
        active = dbusmock.get_object(active_path)
        active.logger_ssid = ssid
        main.EmitSignal(MOCK_IFACE, 'LinkWanted', 'oayb', [active_path, dbus.ByteArray(ssid), True])
    else:
        GLib.idle_add(set_active_state, active_path, 2)
    return active_path


def add_profile(settings, volatile):
    main = main_obj()
    path = main.SettingsAddConnection(settings)
    conn = dbusmock.get_object(path)
    conn.volatile = volatile
    return path


def add_and_activate(nm, settings, dev_path, ap_path, volatile):
    main = main_obj()
    if main.refuse:
        raise dbus.exceptions.DBusException('Not authorized to control networking.',
                                            name='org.freedesktop.NetworkManager.PermissionDenied')
    path = add_profile(settings, volatile)
    return dbus.ObjectPath(path), activate(nm, path, dev_path, ap_path)


def deactivate(_nm, active_path):
    end_active(active_path, 2)


def plain(value):
    if isinstance(value, (dbus.ByteArray, bytes)):
        return list(bytes(value))
    if isinstance(value, dbus.Array) and value.signature == 'y':
        return [int(b) for b in value]
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, float)):
        return value
    return str(value)


def load(mock, parameters):
    stock.load(mock, parameters)
    mock.refuse = False
    mock.no_address = set()
    mock.failing = set()
    mock.active_count = 0
    nm = dbusmock.get_object(stock.MANAGER_OBJ)
    nm.t_activate = activate
    nm.t_add_and_activate = add_and_activate
    nm.t_deactivate = deactivate
    nm.AddMethod(stock.MANAGER_IFACE, 'ActivateConnection', 'ooo', 'o',
                 'ret = self.t_activate(self, args[0], args[1], args[2])')
    nm.AddMethod(stock.MANAGER_IFACE, 'DeactivateConnection', 'o', '', 'self.t_deactivate(self, args[0])')
    nm.AddMethod(stock.MANAGER_IFACE, 'AddAndActivateConnection', 'a{sa{sv}}oo', 'oo',
                 'ret = self.t_add_and_activate(self, args[0], args[1], args[2], False)')
    if not parameters.get('old', False):
        nm.AddMethod(stock.MANAGER_IFACE, 'AddAndActivateConnection2', 'a{sa{sv}}ooa{sv}', 'ooa{sv}',
                     'p, a = self.t_add_and_activate(self, args[0], args[1], args[2], '
                     'str(args[3].get("persist", "")) == "volatile")\n'
                     'ret = (p, a, dbus.Dictionary({}, signature="sv"))')


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def Refuse(self, refuse):
    main_obj().refuse = bool(refuse)


@dbus.service.method(MOCK_IFACE, in_signature='ay', out_signature='')
def NoAddress(self, ssid):
    main_obj().no_address.add(bytes(ssid))


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def FailProfile(self, conn_path):
    '''Every activation of that profile ends before it is up.'''
    main_obj().failing.add(str(conn_path))


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def LinkReady(self, active_path):
    set_active_state(active_path, 2)


@dbus.service.method(MOCK_IFACE, in_signature='sa{sa{sv}}', out_signature='s')
def AddProfile(self, _name, settings):
    '''A profile of the user's, as saved; Dump shows it whole.'''
    return add_profile(settings, False)


@dbus.service.method(MOCK_IFACE, in_signature='oo', out_signature='o')
def ActivateAsUser(self, conn_path, dev_path):
    '''The user activates a profile (the desktop's menu).'''
    return activate(None, conn_path, dev_path, '/')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='s')
def Dump(self):
    settings_obj = dbusmock.get_object(stock.SETTINGS_OBJ)
    out = {}
    for path in settings_obj.Get(stock.SETTINGS_IFACE, 'Connections'):
        conn = dbusmock.get_object(path)
        out[str(path)] = {'settings': plain(conn.settings), 'volatile': bool(getattr(conn, 'volatile', False))}
    return json.dumps(out, sort_keys=True)
